// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicredentialdata_p.h"

#include <QSharedData>

// Holds the credential data that copies of KorviCredentials share until modified.
class KorviCredentialsPrivate : public QSharedData
{
public:
    Korvi::Private::CredentialData data;
};
