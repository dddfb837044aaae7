// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlwriter_p.h"

namespace Korvi::Private {

QString xmlWriterString(QAnyStringView view)
{
    return view.visit([](auto text) {
        if constexpr (std::is_same_v<decltype(text), QStringView>) {
            // The stream writer copies names and values into its own storage, so no copy of the
            // characters is needed.
            return QString::fromRawData(text.data(), text.size());
        } else {
            return text.toString();
        }
    });
}

namespace {

bool isXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the valid prefix: characters XML 1.0 allows, surrogates only in pairs.
qsizetype validXmlPrefix(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size()
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
        } else if (QChar::isSurrogate(c) || !isXmlCharacter(c)) {
            return i;
        }
    }
    return text.size();
}

} // namespace

QString xmlWriterText(QAnyStringView view)
{
    QString text = xmlWriterString(view);
    auto valid = validXmlPrefix(text);
    if (valid == text.size()) {
        return text;
    }
    // The stream writer would drop such characters and, for a lone surrogate, write broken
    // markup that ends the whole stream. Leave them out here instead.
    QString cleaned;
    cleaned.reserve(text.size());
    QStringView rest(text);
    while (!rest.isEmpty()) {
        cleaned.append(rest.left(valid));
        rest = rest.mid(valid + 1);
        valid = validXmlPrefix(rest);
    }
    return cleaned;
}

QString formatXmlDateTime(const QDateTime &dateTime)
{
    // Local time is written without an offset, which a reader takes as its own local time; the
    // instant survives only in UTC. Values with an offset or a time zone keep it.
    const auto value = dateTime.timeSpec() == Qt::LocalTime ? dateTime.toUTC() : dateTime;
    return value.toString(value.time().msec() == 0 ? Qt::ISODate : Qt::ISODateWithMs);
}

void XmlWriter::writeStartElement(QAnyStringView name, QAnyStringView xmlns)
{
    m_writer->writeStartElement(xmlWriterString(name));
    if (!xmlns.isEmpty()) {
        m_writer->writeDefaultNamespace(xmlWriterString(xmlns));
    }
}

void XmlWriter::writeStartElement(QAnyStringView name)
{
    m_writer->writeStartElement(xmlWriterString(name));
}

void XmlWriter::writeEmptyElement(QAnyStringView name, QAnyStringView xmlns)
{
    m_writer->writeEmptyElement(xmlWriterString(name));
    if (!xmlns.isEmpty()) {
        m_writer->writeDefaultNamespace(xmlWriterString(xmlns));
    }
}

void XmlWriter::writeTextOrEmptyElement(QAnyStringView name, QAnyStringView text)
{
    if (text.isEmpty()) {
        m_writer->writeEmptyElement(xmlWriterString(name));
    } else {
        m_writer->writeTextElement(xmlWriterString(name), xmlWriterText(text));
    }
}

void XmlWriter::writeTextOrEmptyElement(QAnyStringView name, QAnyStringView xmlns,
                                        QAnyStringView text)
{
    writeStartElement(name, xmlns);
    if (!text.isEmpty()) {
        m_writer->writeCharacters(xmlWriterText(text));
    }
    m_writer->writeEndElement();
}

void XmlWriter::writeSingleAttributeElement(QAnyStringView name, QAnyStringView attribute,
                                            QAnyStringView value)
{
    m_writer->writeEmptyElement(xmlWriterString(name));
    m_writer->writeAttribute(xmlWriterString(attribute), xmlWriterText(value));
}

void XmlWriter::writeAttribute(QAnyStringView name, QAnyStringView value)
{
    m_writer->writeAttribute(xmlWriterString(name), xmlWriterText(value));
}

void XmlWriter::writeCharacters(QAnyStringView text)
{
    m_writer->writeCharacters(xmlWriterText(text));
}

void writeBase64Text(XmlWriter w, const QByteArray &data)
{
    w.writeCharacters(QString::fromLatin1(data.toBase64()));
}

void writeBase64Element(XmlWriter w, QAnyStringView name, const QByteArray &data)
{
    w.writeTextOrEmptyElement(name, QString::fromLatin1(data.toBase64()));
}

namespace {

// The stream writer closes an empty element ("/>") only when the next token comes; empty
// character data is such a token and adds nothing else (writeEndDocument would add a newline).
void finishPendingElement(QXmlStreamWriter &stream)
{
    stream.writeCharacters(QString());
}

} // namespace

QByteArray serializeXmlWith(const std::function<void(XmlWriter &)> &write)
{
    QByteArray data;
    QXmlStreamWriter stream(&data);
    XmlWriter writer(&stream);
    write(writer);
    finishPendingElement(stream);
    return data;
}

QByteArray serializeXmlWith(const std::function<void(QXmlStreamWriter *)> &write)
{
    QByteArray data;
    QXmlStreamWriter stream(&data);
    write(&stream);
    finishPendingElement(stream);
    return data;
}

} // namespace Korvi::Private
