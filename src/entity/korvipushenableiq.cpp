// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipushenableiq.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace {

// Turns a request to start or stop push notifications into XML and back. The values sit in an
// implicitly shared private object: copies of an IQ share it until a setter writes, which detaches
// first and leaves the other copies unchanged. The mode decides which element is written and
// whether the form goes with it. Call isPushEnableIq() before parsing, as parsing a foreign
// payload reports nothing.
constexpr QStringView PushNs = u"urn:xmpp:push:0";

} // namespace

class KorviPushEnableIqPrivate : public QSharedData
{
public:
    QString node;
    QString jid;
    // Starts as Disable, so an IQ that nobody configured never writes "enable".
    KorviPushEnableIq::Mode mode = KorviPushEnableIq::Disable;
    KorviDataForm dataForm;
};

KorviPushEnableIq::KorviPushEnableIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviPushEnableIqPrivate)
{ }

KorviPushEnableIq::KorviPushEnableIq(const KorviPushEnableIq &) = default;
KorviPushEnableIq::KorviPushEnableIq(KorviPushEnableIq &&) noexcept = default;
KorviPushEnableIq::~KorviPushEnableIq() = default;
KorviPushEnableIq &KorviPushEnableIq::operator=(const KorviPushEnableIq &) = default;
KorviPushEnableIq &KorviPushEnableIq::operator=(KorviPushEnableIq &&) noexcept = default;

QString KorviPushEnableIq::jid() const
{
    return d->jid;
}

void KorviPushEnableIq::setJid(const QString &jid)
{
    d->jid = jid;
}

QString KorviPushEnableIq::node() const
{
    return d->node;
}

void KorviPushEnableIq::setNode(const QString &node)
{
    d->node = node;
}

KorviPushEnableIq::Mode KorviPushEnableIq::mode() const
{
    return d->mode;
}

void KorviPushEnableIq::setMode(Mode mode)
{
    d->mode = mode;
}

KorviDataForm KorviPushEnableIq::dataForm() const
{
    return d->dataForm;
}

void KorviPushEnableIq::setDataForm(const KorviDataForm &form)
{
    d->dataForm = form;
}

bool KorviPushEnableIq::isPushEnableIq(const QDomElement &element)
{
    const auto [tagName, xmlns] = Korvi::Private::iqPayloadXmlTag(element);
    // Both parts must match: "enable" in another namespace is refused, and so is any other name in
    // the push namespace.
    return xmlns == PushNs && (tagName == u"enable" || tagName == u"disable");
}

void KorviPushEnableIq::parseElementFromChild(const QDomElement &element)
{
    const auto payload = element.firstChildElement();
    // An IQ without a child ends here too, since a null element has an empty namespace. The values
    // of an earlier parse or setter then stay.
    if (payload.namespaceURI() != PushNs) {
        return;
    }
    if (payload.tagName() == u"enable") {
        d->mode = Enable;
        const auto form = Korvi::Private::firstChildElement(payload, u"x", u"jabber:x:data");
        // The form is replaced only when the payload carries one; otherwise dataForm() keeps what
        // it had. Parsing goes into a new form, so nothing of an old one mixes in.
        if (!form.isNull()) {
            KorviDataForm dataForm;
            dataForm.parse(form);
            d->dataForm = dataForm;
        }
    } else {
        d->mode = Disable;
    }
    // Read for both modes; a missing attribute gives an empty string and so clears the old value.
    d->jid = payload.attribute(u"jid"_s);
    d->node = payload.attribute(u"node"_s);
}

void KorviPushEnableIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    const bool enable = d->mode == Enable;
    XmlWriter w(writer);
    w.writeStartElement(enable ? u"enable" : u"disable", PushNs);
    w.writeAttribute(u"jid", d->jid);
    w.writeAttribute(u"node", d->node);
    // The form has to be written before the end element, so that it becomes a child of "enable".
    if (enable) {
        d->dataForm.toXml(writer);
    }
    w.writeEndElement();
}
