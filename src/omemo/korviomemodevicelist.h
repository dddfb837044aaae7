// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemoglobal.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>

class QDomElement;
class QXmlStreamWriter;
class KorviOmemoDeviceElementPrivate;

// One "device" entry of an OMEMO 2 device list: the device ID and an optional label.
class KORVIOMEMO_EXPORT KorviOmemoDeviceElement
{
public:
    KorviOmemoDeviceElement();
    KorviOmemoDeviceElement(const KorviOmemoDeviceElement &);
    KorviOmemoDeviceElement(KorviOmemoDeviceElement &&) noexcept;
    ~KorviOmemoDeviceElement();
    KorviOmemoDeviceElement &operator=(const KorviOmemoDeviceElement &);
    KorviOmemoDeviceElement &operator=(KorviOmemoDeviceElement &&) noexcept;

    // Equal device IDs; the label takes no part.
    bool operator==(const KorviOmemoDeviceElement &other) const;

    // "id": an unsigned decimal number of 1 to 2147483647; anything else reads as 0.
    uint32_t id() const;
    void setId(uint32_t id);

    // "label"; not written when empty.
    QString label() const;
    void setLabel(const QString &label);

    // Reads "id" and "label" whatever the element's name.
    void parse(const QDomElement &element);
    // Writes "device" without a namespace declaration (it sits inside "devices").
    void toXml(QXmlStreamWriter *writer) const;

    // True for "device" in "urn:xmpp:omemo:2".
    static bool isOmemoDeviceElement(const QDomElement &element);

private:
    QSharedDataPointer<KorviOmemoDeviceElementPrivate> d;
};

// The "devices" element of "urn:xmpp:omemo:2": a JID's devices as published in the PEP node
// "urn:xmpp:omemo:2:devices", in document order; duplicates are kept.
class KORVIOMEMO_EXPORT KorviOmemoDeviceList : public QList<KorviOmemoDeviceElement>
{
public:
    using QList<KorviOmemoDeviceElement>::QList;

    // Replaces the content with the "device" children in "urn:xmpp:omemo:2" of the element
    // (children in other namespaces, and devices without a valid ID, are skipped); the element's
    // own name is not checked.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for "devices" in "urn:xmpp:omemo:2".
    static bool isOmemoDeviceList(const QDomElement &element);
};
