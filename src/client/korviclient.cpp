// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviclient.h"

KorviClient::KorviClient(QObject *parent)
    : KorviLoggable(parent)
{ }

KorviClient::~KorviClient() = default;
