// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviregisteriq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Korvi::Private;

namespace {

// Holds the fields of a registration request or reply and converts them from and to XML. The
// values live in implicitly shared data, so copies are cheap until one of them is changed. Parsing
// and writing mirror each other: both keep a missing user name, password or e-mail apart from an
// empty one, by means of null and empty strings. The data form and the out-of-band URL both travel
// in an element called "x", so only these two namespaces tell them apart.
constexpr QStringView ns_data = u"jabber:x:data";
constexpr QStringView ns_oob = u"jabber:x:oob";

// The text of the first child named `tag` (any namespace), or a null string when there is none,
// so that an empty element stays distinct from a missing one.
QString childTextOrNull(const QDomElement &parent, QStringView tag)
{
    const auto child = firstChildElement(parent, tag);
    if (child.isNull()) {
        return {};
    }
    // An element without text may give a null string, which would look like a missing element; it
    // is replaced by a string of length zero that is not null. So `<email/>` is read as empty and
    // written again, while an absent e-mail stays null and is left out.
    auto text = child.text();
    if (text.isNull()) {
        text = QString(qsizetype(0), QChar());
    }
    return text;
}

// Writes the element when the string is not null; an empty string gives an empty element.
void writeNonNullTextElement(XmlWriter w, QAnyStringView tag, const QString &text)
{
    if (!text.isNull()) {
        w.writeTextOrEmptyElement(tag, text);
    }
}

} // namespace

// Shared between copies through QSharedDataPointer: access through a non-const object detaches
// first, so a setter changes one copy only.
class KorviRegisterIqPrivate : public QSharedData
{
public:
    KorviDataForm form;
    QString email;
    QString instructions;
    QString password;
    QString username;
    bool isRegistered = false;
    bool isRemove = false;
    KorviBitsOfBinaryDataList bitsOfBinaryData;
    QString outOfBandUrl;
};

KorviRegisterIq::KorviRegisterIq()
    : d(new KorviRegisterIqPrivate)
{ }

// The special members are defined here because the header only forward-declares the private class,
// and copying or destroying the pointer needs the complete type.
KorviRegisterIq::KorviRegisterIq(const KorviRegisterIq &) = default;
KorviRegisterIq::KorviRegisterIq(KorviRegisterIq &&) noexcept = default;
KorviRegisterIq::~KorviRegisterIq() = default;
KorviRegisterIq &KorviRegisterIq::operator=(const KorviRegisterIq &) = default;
KorviRegisterIq &KorviRegisterIq::operator=(KorviRegisterIq &&) noexcept = default;

KorviRegisterIq KorviRegisterIq::createChangePasswordRequest(const QString &username,
                                                             const QString &newPassword,
                                                             const QString &to)
{
    KorviRegisterIq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(to);
    iq.setUsername(username);
    iq.setPassword(newPassword);
    return iq;
}

// No user name is set, so the request does not say which account to remove.
KorviRegisterIq KorviRegisterIq::createUnregistrationRequest(const QString &to)
{
    KorviRegisterIq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(to);
    iq.setIsRemove(true);
    return iq;
}

KorviDataForm KorviRegisterIq::form() const
{
    return d->form;
}

void KorviRegisterIq::setForm(const KorviDataForm &form)
{
    d->form = form;
}

QString KorviRegisterIq::email() const
{
    return d->email;
}

void KorviRegisterIq::setEmail(const QString &email)
{
    d->email = email;
}

QString KorviRegisterIq::instructions() const
{
    return d->instructions;
}

void KorviRegisterIq::setInstructions(const QString &instructions)
{
    d->instructions = instructions;
}

QString KorviRegisterIq::password() const
{
    return d->password;
}

void KorviRegisterIq::setPassword(const QString &password)
{
    d->password = password;
}

QString KorviRegisterIq::username() const
{
    return d->username;
}

void KorviRegisterIq::setUsername(const QString &username)
{
    d->username = username;
}

bool KorviRegisterIq::isRegistered() const
{
    return d->isRegistered;
}

void KorviRegisterIq::setIsRegistered(bool isRegistered)
{
    d->isRegistered = isRegistered;
}

bool KorviRegisterIq::isRemove() const
{
    return d->isRemove;
}

void KorviRegisterIq::setIsRemove(bool isRemove)
{
    d->isRemove = isRemove;
}

KorviBitsOfBinaryDataList KorviRegisterIq::bitsOfBinaryData() const
{
    return d->bitsOfBinaryData;
}

// The non-const access detaches the shared data before the reference is handed out, so edits
// through it do not reach existing copies. Do not keep the reference while copying this object: a
// copy made later shares the data it points to.
KorviBitsOfBinaryDataList &KorviRegisterIq::bitsOfBinaryData()
{
    return d->bitsOfBinaryData;
}

void KorviRegisterIq::setBitsOfBinaryData(const KorviBitsOfBinaryDataList &bitsOfBinaryData)
{
    d->bitsOfBinaryData = bitsOfBinaryData;
}

QString KorviRegisterIq::outOfBandUrl() const
{
    return d->outOfBandUrl;
}

void KorviRegisterIq::setOutOfBandUrl(const QString &outOfBandUrl)
{
    d->outOfBandUrl = outOfBandUrl;
}

bool KorviRegisterIq::isRegisterIq(const QDomElement &element)
{
    // The qualification is required: an unqualified call would find this member itself and recurse
    // without end.
    return Korvi::Private::isRegisterIq(element);
}

void KorviRegisterIq::parseElementFromChild(const QDomElement &element)
{
    const auto query = firstChildElement(element, u"query");
    // These four are overwritten on each parse, and become null when the element is missing.
    d->instructions = childTextOrNull(query, u"instructions");
    d->username = childTextOrNull(query, u"username");
    d->password = childTextOrNull(query, u"password");
    d->email = childTextOrNull(query, u"email");
    if (const auto form = firstChildElement(query, u"x", ns_data); !form.isNull()) {
        // Parsing starts from a fresh form, so that nothing of an earlier one mixes with the
        // fields read now.
        d->form = KorviDataForm();
        d->form.parse(form);
    }
    if (const auto oob = firstChildElement(query, u"x", ns_oob); !oob.isNull()) {
        d->outOfBandUrl = firstChildElement(oob, u"url").text();
    }
    // Both flags are given by the mere presence of the element; its content is not looked at.
    d->isRegistered = !firstChildElement(query, u"registered").isNull();
    d->isRemove = !firstChildElement(query, u"remove").isNull();
    d->bitsOfBinaryData.parse(query);
}

void KorviRegisterIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, PayloadXmlTag.xmlns);
    writeOptionalTextElement(w, u"instructions", d->instructions);
    if (d->isRegistered) {
        w.writer()->writeEmptyElement(QStringLiteral("registered"));
    }
    if (d->isRemove) {
        w.writer()->writeEmptyElement(QStringLiteral("remove"));
    }
    // These three use the null-aware helper, so a value set to an empty string still produces its
    // element, for instance in a reply that lists the fields to fill in.
    writeNonNullTextElement(w, u"username", d->username);
    writeNonNullTextElement(w, u"password", d->password);
    writeNonNullTextElement(w, u"email", d->email);
    w.write(d->form, d->bitsOfBinaryData);
    // An empty URL writes no "x" element at all, rather than one with an empty "url".
    if (!d->outOfBandUrl.isEmpty()) {
        w.write(Element {u"x", ns_oob, TextElement {u"url", d->outOfBandUrl}});
    }
    w.writeEndElement();
}
