// SPDX-License-Identifier: LGPL-2.1-or-later
// A small tour of what Korvi can do so far.
#include "korviglobal.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    out << "Korvi " << KORVI_VERSION_MAJOR << '.' << KORVI_VERSION_MINOR << '.'
        << KORVI_VERSION_PATCH << Qt::endl;
    return 0;
}
