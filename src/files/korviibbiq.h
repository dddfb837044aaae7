// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QString>

class QDomElement;
class QXmlStreamWriter;

// Opens an in-band bytestream (XEP-0047) with a block size; the data always travels in IQs. A new
// one is a set with block size 1024.
class KORVICORE_EXPORT KorviIbbOpenIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"open", u"http://jabber.org/protocol/ibb"};

    KorviIbbOpenIq();

    // The largest payload of a data block in bytes; 0 when the peer's text is not a number.
    qint64 blockSize() const { return m_blockSize; }
    void setBlockSize(qint64 blockSize) { m_blockSize = blockSize; }

    QString sid() const { return m_sid; }
    void setSid(const QString &sid) { m_sid = sid; }

    // True when the first child element is "open" in "http://jabber.org/protocol/ibb".
    static bool isIbbOpenIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    qint64 m_blockSize = 1024;
    QString m_sid;
};

// Closes an in-band bytestream. A new one is a set.
class KORVICORE_EXPORT KorviIbbCloseIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"close", u"http://jabber.org/protocol/ibb"};

    KorviIbbCloseIq();

    QString sid() const { return m_sid; }
    void setSid(const QString &sid) { m_sid = sid; }

    // True when the first child element is "close" in "http://jabber.org/protocol/ibb".
    static bool isIbbCloseIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_sid;
};

// One block of an in-band bytestream, Base64 in the IQ. A new one is a set with sequence 0.
class KORVICORE_EXPORT KorviIbbDataIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"data", u"http://jabber.org/protocol/ibb"};

    KorviIbbDataIq();

    // The block's number, counting from 0 and wrapping from 65535 to 0; a missing or invalid
    // "seq" reads as 0.
    quint16 sequence() const { return m_sequence; }
    void setSequence(quint16 sequence) { m_sequence = sequence; }

    QString sid() const { return m_sid; }
    void setSid(const QString &sid) { m_sid = sid; }

    // The block's bytes; characters outside the Base64 alphabet are skipped when reading.
    QByteArray payload() const { return m_payload; }
    void setPayload(const QByteArray &payload) { m_payload = payload; }

    // True when the first child element is "data" in "http://jabber.org/protocol/ibb".
    static bool isIbbDataIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    quint16 m_sequence = 0;
    QString m_sid;
    QByteArray m_payload;
};
