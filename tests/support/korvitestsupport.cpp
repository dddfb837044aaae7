// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared helpers of the test executables.
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QProcess>

#include <ctime>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

void useLocalTimeZone(const char *posixZone)
{
    qputenv("TZ", posixZone);
    tzset();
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

QJsonDocument runPythonScript(const QString &script, const QStringList &arguments,
                              const QByteArray &input)
{
    QProcess python;
    python.start(QString::fromLatin1(DebianPython), QStringList {dataPath(script)} + arguments);
    if (!python.waitForStarted(10'000)) {
        qWarning("cannot start %s", DebianPython);
        return {};
    }
    python.write(input);
    python.closeWriteChannel();
    if (!python.waitForFinished(60'000) || python.exitStatus() != QProcess::NormalExit
        || python.exitCode() != 0) {
        python.kill();
        qWarning("%s failed: %s", qPrintable(script), python.readAllStandardError().constData());
        return {};
    }
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning("%s printed no JSON: %s", qPrintable(script), qPrintable(error.errorString()));
    }
    return document;
}

} // namespace KorviTest
