// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviSdpParameterPrivate;

// One "parameter" element: a name with an optional value, as carried by RTCP feedback and RTP
// header extension negotiation.
class KORVICORE_EXPORT KorviSdpParameter
{
public:
    KorviSdpParameter();
    KorviSdpParameter(const KorviSdpParameter &other);
    KorviSdpParameter(KorviSdpParameter &&other) noexcept;
    ~KorviSdpParameter();
    KorviSdpParameter &operator=(const KorviSdpParameter &other);
    KorviSdpParameter &operator=(KorviSdpParameter &&other) noexcept;

    // The parameter's name.
    QString name() const;
    void setName(const QString &name);

    // The parameter's value; empty for a parameter without value.
    QString value() const;
    void setValue(const QString &value);

    // Reads the "name" and "value" attributes; the element's own name is not checked.
    void parse(const QDomElement &element);
    // Writes a "parameter" element in the parent's namespace; "value" only when not empty.
    void toXml(QXmlStreamWriter *writer) const;

    // True for any element named "parameter", whatever its namespace.
    static bool isSdpParameter(const QDomElement &element);

private:
    QSharedDataPointer<KorviSdpParameterPrivate> d;
};
