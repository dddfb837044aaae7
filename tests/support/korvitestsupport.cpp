// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared helpers of the test executables.
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QFile>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

QByteArray readData(const QString &relative)
{
    QFile file(dataPath(relative));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing test data %s", qPrintable(relative));
    }
    return file.readAll();
}

QDomElement xmlToDom(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

QString deepXml(int depth)
{
    QString xml;
    for (int i = 0; i < depth; ++i) {
        xml += u"<n xmlns='urn:deep' i='"_s + QString::number(i) + u"'>"_s;
    }
    xml += u"bottom"_s;
    for (int i = 0; i < depth; ++i) {
        xml += u"</n>"_s;
    }
    return xml;
}

QDomDocument deepDocument(int depth)
{
    QDomDocument document;
    QDomElement current;
    for (int i = depth - 1; i >= 0; --i) {
        auto element = document.createElementNS(u"urn:deep"_s, u"n"_s);
        element.setAttribute(u"i"_s, QString::number(i));
        if (current.isNull()) {
            element.appendChild(document.createTextNode(u"bottom"_s));
        } else {
            element.appendChild(current);
        }
        current = element;
    }
    document.appendChild(current);
    return document;
}

} // namespace KorviTest
