// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the PEP features that keep one current item per node share: the item check of their
// item classes.

#include "korvipubsubbaseitem.h"

#include <QDomElement>
#include <QStringView>

namespace Korvi::Private {

// True for an "item" that has no child element or whose first child element is `tag` in `xmlns`.
bool isPepItem(const QDomElement &element, QStringView tag, QStringView xmlns);

} // namespace Korvi::Private
