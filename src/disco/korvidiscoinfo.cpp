// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidiscoinfo.h"

#include "korvidataform_p.h"
#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QCryptographicHash>
#include <QDomElement>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Reads and writes disco#info answers, and computes and checks their XEP-0115 verification value.
// Both toXml() and calculateEntityCapabilitiesHash() start from writtenContent(), so the hash
// covers the same texts as the XML; the hash then sorts its own copy while the XML keeps list
// order. verifyEntityCapabilities() runs illFormedness() on the lists as read, because
// writtenContent() would already have removed the duplicates it looks for. The hash function here
// lets both steps keep identities in a QSet and uses the same four strings as their equality.
static size_t qHash(const KorviDiscoIdentity &identity, size_t seed = 0)
{
    return qHashMulti(seed, identity.category(), identity.type(), identity.language(),
                      identity.name());
}

namespace {

constexpr QStringView FormTypeKey = u"FORM_TYPE";

// The text as it stands in written XML: characters that XML cannot carry are left out.
QString writtenText(const QString &text)
{
    auto cleaned = Korvi::Private::xmlWriterText(text);
    // Clean text comes back as a view of `text`; only a cleaned copy is a string of its own.
    return cleaned.size() == text.size() ? text : cleaned;
}

// XEP-0115 sorts by octets of UTF-8, that is by code point. UTF-16 code units order the same
// except that surrogates (the code points above U+FFFF) must come after U+E000..U+FFFF.
char16_t codePointOrder(char16_t unit)
{
    // U+E000..U+FFFF moves down by the size of the surrogate range, to 0xD800..0xF7FF: 0xE000
    // becomes 0xD800.
    if (unit >= 0xe000) {
        return char16_t(unit - 0x800);
    }
    // Surrogates 0xD800..0xDFFF move up to 0xF800..0xFFFF, the space freed above. No two units
    // share a result, so different units never compare as equal.
    if (unit >= 0xd800) {
        return char16_t(unit + 0x2000);
    }
    return unit;
}

// The first differing unit decides. When one text is the beginning of the other, the shorter comes
// first: "ab" before "abc".
bool codePointLess(QStringView a, QStringView b)
{
    const auto length = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return codePointOrder(a[i].unicode()) < codePointOrder(b[i].unicode());
        }
    }
    return a.size() < b.size();
}

// Compares category, type, language and name in that order, the same in which capabilitiesHash()
// joins them. The name counts only when the other three are equal.
bool identityLess(const KorviDiscoIdentity &a, const KorviDiscoIdentity &b)
{
    const QString left[] {a.category(), a.type(), a.language(), a.name()};
    const QString right[] {b.category(), b.type(), b.language(), b.name()};
    return std::lexicographical_compare(std::begin(left), std::end(left), std::begin(right),
                                        std::end(right), codePointLess);
}

// The identities and features as the answer writes them: their texts as written, each once, in
// list order.
struct WrittenContent
{
    QList<KorviDiscoIdentity> identities;
    QList<QString> features;
};

// Duplicates are judged after cleaning, so two features that differ only in a character XML cannot
// carry become one. The first occurrence keeps its place in the list.
WrittenContent writtenContent(const QList<KorviDiscoIdentity> &identities,
                              const QList<QString> &features)
{
    WrittenContent content;
    QSet<KorviDiscoIdentity> seenIdentities;
    for (const auto &identity : identities) {
        KorviDiscoIdentity written(writtenText(identity.category()), writtenText(identity.type()),
                                   writtenText(identity.name()), writtenText(identity.language()));
        if (!seenIdentities.contains(written)) {
            // The set takes its copy before the next line moves the value away; in the other order
            // it would store a moved-from identity.
            seenIdentities.insert(written);
            content.identities.append(std::move(written));
        }
    }
    QSet<QString> seenFeatures;
    for (const auto &feature : features) {
        auto written = writtenText(feature);
        if (!seenFeatures.contains(written)) {
            seenFeatures.insert(written);
            content.features.append(std::move(written));
        }
    }
    return content;
}

// The separator follows an empty component too, so an identity without a name still ends in "<".
void appendComponent(QString &text, const QString &component)
{
    text += component;
    text += u'<';
}

// Appends the form type, then the other fields sorted by key, each with its sorted values. A form
// of type "t" with a field "os" of the values "b" and "a" adds "t<os<a<b<".
void appendForm(QString &text, const KorviDataForm &form)
{
    appendComponent(text, writtenText(form.formType()));

    struct Field
    {
        QString key;
        QStringList values;
    };
    QList<Field> fields;
    for (const auto &field : form.constFields()) {
        auto key = writtenText(field.key());
        // The form type already stands at the front, taken from formType(), so its field must not
        // be added a second time.
        if (key == FormTypeKey) {
            continue;
        }
        auto values = Korvi::Private::dataFormFieldValueTexts(field);
        for (auto &value : values) {
            value = writtenText(value);
        }
        // Sorting comes after cleaning, since leaving out a character can change the order. Equal
        // values are all kept.
        std::sort(values.begin(), values.end(), codePointLess);
        fields.append({std::move(key), std::move(values)});
    }
    // Fields with the same key keep their order in the form, which makes the hashed text well
    // defined for them.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field &a, const Field &b) { return codePointLess(a.key, b.key); });

    // A field without values still ends in "<" after its var's, like one with an empty value.
    for (const auto &field : std::as_const(fields)) {
        appendComponent(text, field.key);
        appendComponent(text, field.values.join(u'<'));
    }
}

// Takes the content by value because it sorts the lists in place. The text holds identities, then
// features, then forms: an identity "client"/"pc" named "A" without a language and the feature "f"
// give "client/pc//A<f<".
QByteArray capabilitiesHash(WrittenContent content, const QList<KorviDataForm> &forms)
{
    QString text;

    std::sort(content.identities.begin(), content.identities.end(), identityLess);
    for (const auto &identity : std::as_const(content.identities)) {
        text += identity.category() + u'/' + identity.type() + u'/' + identity.language() + u'/';
        appendComponent(text, identity.name());
    }

    std::sort(content.features.begin(), content.features.end(), codePointLess);
    for (const auto &feature : std::as_const(content.features)) {
        appendComponent(text, feature);
    }

    // A form of type None is not written, so it is not part of the answer either.
    QList<std::pair<QString, const KorviDataForm *>> writtenForms;
    for (const auto &form : forms) {
        if (!form.isNull()) {
            // The cleaned form type is the sort key, the same text that appendForm() puts first.
            // The pointers refer to elements of `forms`, which is not changed while they are in
            // use.
            writtenForms.append({writtenText(form.formType()), &form});
        }
    }
    std::stable_sort(writtenForms.begin(), writtenForms.end(),
                     [](const auto &a, const auto &b) { return codePointLess(a.first, b.first); });
    for (const auto &[formType, form] : std::as_const(writtenForms)) {
        appendForm(text, *form);
    }

    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1);
}

// Why the answer cannot be verified (XEP-0115, 5.4), or nothing when it can.
std::optional<QString> illFormedness(const QList<KorviDiscoIdentity> &identities,
                                     const QList<QString> &features,
                                     const QList<KorviDataForm> &forms)
{
    QSet<KorviDiscoIdentity> seenIdentities;
    for (const auto &identity : identities) {
        // Equality covers all four strings, so the same category and type with a name in another
        // language is not a repeat, although the message shows only the first two.
        if (seenIdentities.contains(identity)) {
            return u"The disco#info answer lists the identity %1/%2 more than once."_s.arg(
                identity.category(), identity.type());
        }
        seenIdentities.insert(identity);
    }

    QSet<QString> seenFeatures;
    for (const auto &feature : features) {
        if (seenFeatures.contains(feature)) {
            return u"The disco#info answer lists the feature \"%1\" more than once."_s.arg(feature);
        }
        seenFeatures.insert(feature);
    }

    QSet<QString> seenFormTypes;
    for (const auto &form : forms) {
        // capabilitiesHash() skips such a form, so without this check an answer could verify while
        // a part of it was never hashed.
        if (form.isNull()) {
            return u"The disco#info answer holds an extension form without a type."_s;
        }
        qsizetype formTypeFields = 0;
        bool wellFormedFormType = true;
        for (const auto &field : form.constFields()) {
            if (field.key() != FormTypeKey) {
                continue;
            }
            ++formTypeFields;
            const auto values = Korvi::Private::dataFormFieldValueTexts(field);
            // Once false, the flag stays false whatever a later FORM_TYPE field holds. Repeated
            // equal values count as one: "a", "a" passes, "a", "b" does not.
            wellFormedFormType = wellFormedFormType && field.type() == KorviDataForm::Field::Hidden
                && !values.isEmpty()
                && std::all_of(values.begin(), values.end(),
                               [&](const QString &value) { return value == values.front(); });
        }
        // The count is needed besides the flag: a form with no FORM_TYPE field leaves the flag
        // true, and so do two well-formed ones.
        if (formTypeFields != 1 || !wellFormedFormType) {
            return u"The disco#info answer holds an extension form without one hidden FORM_TYPE "
                   "field of one value."_s;
        }
        const auto formType = form.formType();
        if (seenFormTypes.contains(formType)) {
            return u"The disco#info answer holds two extension forms of type \"%1\"."_s.arg(
                formType);
        }
        seenFormTypes.insert(formType);
    }
    return std::nullopt;
}

} // namespace

std::optional<KorviDataForm> KorviDiscoInfo::dataForm(QStringView formType) const
{
    for (const auto &form : m_dataForms) {
        if (form.formType() == formType) {
            return form;
        }
    }
    return std::nullopt;
}

QByteArray KorviDiscoInfo::calculateEntityCapabilitiesHash() const
{
    // The forms go in as they are, because appendForm() cleans their texts itself.
    return capabilitiesHash(writtenContent(m_identities, m_features), m_dataForms);
}

std::variant<Korvi::Success, KorviError>
KorviDiscoInfo::verifyEntityCapabilities(QByteArrayView verificationValue) const
{
    // Comes before the comparison, so an ill-formed answer is reported as IllFormed even when its
    // hash would match.
    if (auto problem = illFormedness(m_identities, m_features, m_dataForms)) {
        return KorviError {std::move(*problem), Korvi::Disco::CapabilitiesError::IllFormed};
    }
    if (calculateEntityCapabilitiesHash() != verificationValue) {
        return KorviError {u"The announced capabilities do not match the disco#info answer."_s,
                           Korvi::Disco::CapabilitiesError::Mismatch};
    }
    return Korvi::Success {};
}

std::optional<KorviDiscoInfo> KorviDiscoInfo::fromDom(const QDomElement &element)
{
    using namespace Korvi::Private;
    KorviDiscoInfo info;
    info.m_node = element.attribute(u"node"_s);
    // An identity without a category or type is dropped here, so neither the hash nor the check
    // for repeats sees it.
    info.m_identities = parseChildElements<KorviDiscoIdentity>(element, u"identity", XmlTag.xmlns);
    info.m_features = parseSingleAttributeElements(element, u"feature", XmlTag.xmlns, u"var"_s);
    info.m_dataForms = parseChildElements<KorviDataForm>(element);
    return info;
}

void KorviDiscoInfo::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    const auto content = writtenContent(m_identities, m_features);
    XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    // The node is written but has no part in the verification value.
    w.write(OptionalAttribute {u"node", m_node}, content.identities);
    for (const auto &feature : content.features) {
        w.writeSingleAttributeElement(u"feature", u"var", feature);
    }
    w.write(m_dataForms);
    w.writeEndElement();
}
