// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleRtpCryptoElementPrivate;
class KorviJingleRtpEncryptionPrivate;

// One "crypto" element: an offered SRTP crypto suite with its tag, key parameters and optional
// session parameters. The values are carried as they are; keys are neither made nor checked.
class KORVICORE_EXPORT KorviJingleRtpCryptoElement
{
public:
    KorviJingleRtpCryptoElement();
    KorviJingleRtpCryptoElement(const KorviJingleRtpCryptoElement &other);
    KorviJingleRtpCryptoElement(KorviJingleRtpCryptoElement &&other) noexcept;
    ~KorviJingleRtpCryptoElement();
    KorviJingleRtpCryptoElement &operator=(const KorviJingleRtpCryptoElement &other);
    KorviJingleRtpCryptoElement &operator=(KorviJingleRtpCryptoElement &&other) noexcept;

    // The identifier of this offer within its encryption element.
    quint32 tag() const;
    void setTag(quint32 tag);

    // The SRTP crypto suite, for example "AES_CM_128_HMAC_SHA1_80".
    QString cryptoSuite() const;
    void setCryptoSuite(const QString &cryptoSuite);

    // The key parameters: method and keying material.
    QString keyParams() const;
    void setKeyParams(const QString &keyParams);

    // The optional session parameters.
    QString sessionParams() const;
    void setSessionParams(const QString &sessionParams);

    // Reads the element; its own name and namespace are not checked.
    void parse(const QDomElement &element);
    // Writes nothing unless both the crypto suite and the key parameters are set.
    void toXml(QXmlStreamWriter *writer) const;

    // True for any element named "crypto", whatever its namespace.
    static bool isJingleRtpCryptoElement(const QDomElement &element);

private:
    QSharedDataPointer<KorviJingleRtpCryptoElementPrivate> d;
};

// The "encryption" element of an RTP description: whether SRTP is required and the offered
// crypto suites in order of preference.
class KORVICORE_EXPORT KorviJingleRtpEncryption
{
public:
    static constexpr KorviXmlTag XmlTag {u"encryption", u"urn:xmpp:jingle:apps:rtp:1"};

    KorviJingleRtpEncryption();
    KorviJingleRtpEncryption(const KorviJingleRtpEncryption &other);
    KorviJingleRtpEncryption(KorviJingleRtpEncryption &&other) noexcept;
    ~KorviJingleRtpEncryption();
    KorviJingleRtpEncryption &operator=(const KorviJingleRtpEncryption &other);
    KorviJingleRtpEncryption &operator=(KorviJingleRtpEncryption &&other) noexcept;

    // Whether the sender requires SRTP.
    bool isRequired() const;
    void setRequired(bool required);

    QList<KorviJingleRtpCryptoElement> cryptoElements() const;
    void setCryptoElements(const QList<KorviJingleRtpCryptoElement> &cryptoElements);

    // Reads the element; its own name and namespace are not checked.
    void parse(const QDomElement &element);
    // Writes nothing when there are no crypto elements.
    void toXml(QXmlStreamWriter *writer) const;

    // True for an "encryption" element in the RTP namespace.
    static bool isJingleRtpEncryption(const QDomElement &element);

private:
    QSharedDataPointer<KorviJingleRtpEncryptionPrivate> d;
};
