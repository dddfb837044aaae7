// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistreamfeatures.h"

#include "korvidom_p.h"
#include "korvisasl2_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QSharedData>
#include <QXmlStreamWriter>

#include <array>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Holds what a stream features element offers and converts it from and to XML. The seven
// negotiable features share one path: featureElements gives the tag and namespace for an index,
// modes holds the state at the same index, and parse() and toXml() loop over both, while the named
// accessors pick one slot through FeatureIndex. The two flags, the two name lists and the SASL 2
// feature do not fit that pattern and are handled one by one after the loop.
class KorviStreamFeaturesPrivate : public QSharedData
{
public:
    // In the order of the feature table below.
    std::array<KorviStreamFeatures::Mode, 7> modes {};
    bool preApprovedSubscriptionsSupported = false;
    bool rosterVersioningSupported = false;
    QList<QString> authMechanisms;
    QList<QString> compressionMethods;
    std::optional<Sasl2::StreamFeature> sasl2Feature;
};

namespace {

// Identifies one feature on the wire. The views own nothing; in the table they point to string
// literals, which live as long as the program.
struct FeatureElement
{
    QStringView tag;
    QStringView xmlns;
};

// The negotiable features, in the order they are read and written.
enum FeatureIndex {
    Bind,
    Session,
    NonSaslAuth,
    Tls,
    StreamManagement,
    ClientStateIndication,
    Register,
};

// Row order must match FeatureIndex, since the position is the only link between them: Tls is 3,
// and row 3, counted from 0, is "starttls". A new feature needs an enumerator and a row at the
// same position, and the size 7 raised here and in the modes array.
constexpr std::array<FeatureElement, 7> featureElements = {{
    {u"bind", u"urn:ietf:params:xml:ns:xmpp-bind"},
    {u"session", u"urn:ietf:params:xml:ns:xmpp-session"},
    {u"auth", u"http://jabber.org/features/iq-auth"},
    {u"starttls", u"urn:ietf:params:xml:ns:xmpp-tls"},
    {u"sm", u"urn:xmpp:sm:3"},
    {u"csi", u"urn:xmpp:csi:0"},
    {u"register", u"http://jabber.org/features/iq-register"},
}};

// These features stay out of the table because they have no mode: pre-approval and roster
// versioning are flags, compression and SASL are lists of names.
constexpr QStringView ns_preApproval = u"urn:xmpp:features:pre-approval";
constexpr QStringView ns_rosterVersioning = u"urn:xmpp:features:rosterver";
constexpr QStringView ns_compression = u"http://jabber.org/features/compress";
constexpr QStringView ns_sasl = u"urn:ietf:params:xml:ns:xmpp-sasl";

// Derives the mode from presence and content: no element gives Disabled, an empty "starttls" gives
// Enabled, and a "starttls" with a "required" child gives Required.
KorviStreamFeatures::Mode readMode(const QDomElement &features, const FeatureElement &feature)
{
    const auto child = firstChildElement(features, feature.tag, feature.xmlns);
    if (child.isNull()) {
        return KorviStreamFeatures::Disabled;
    }
    // A "required" child counts in any namespace.
    return firstChildElement(child, u"required").isNull() ? KorviStreamFeatures::Enabled
                                                          : KorviStreamFeatures::Required;
}

// Collects the items in document order, keeping duplicates and empty texts. Without the list
// element the loop finds no first item and the result is empty, so a missing list and an empty one
// look the same to the caller.
QList<QString> readTexts(const QDomElement &features, QStringView listTag, QStringView itemTag,
                         QStringView xmlns)
{
    QList<QString> texts;
    const auto list = firstChildElement(features, listTag, xmlns);
    for (auto item = firstChildElement(list, itemTag, xmlns); !item.isNull();
         item = nextSiblingElement(item, itemTag, xmlns)) {
        texts.append(item.text());
    }
    return texts;
}

void writeTexts(XmlWriter &writer, QStringView listTag, QStringView itemTag, QStringView xmlns,
                const QList<QString> &texts)
{
    // An empty list writes no element at all, which readTexts() reads back as an empty list.
    if (texts.isEmpty()) {
        return;
    }
    writer.writeStartElement(listTag, xmlns);
    for (const auto &text : texts) {
        // Items are written without a namespace of their own and take the one of the list, where
        // readTexts() looks for them. An empty text still produces an item, so the number of
        // entries is kept.
        writer.writeTextOrEmptyElement(itemTag, text);
    }
    writer.writeEndElement();
}

} // namespace

KorviStreamFeatures::KorviStreamFeatures()
    : d(new KorviStreamFeaturesPrivate)
{ }

KorviStreamFeatures::KorviStreamFeatures(const KorviStreamFeatures &) = default;
KorviStreamFeatures::KorviStreamFeatures(KorviStreamFeatures &&) = default;
KorviStreamFeatures::~KorviStreamFeatures() = default;
KorviStreamFeatures &KorviStreamFeatures::operator=(const KorviStreamFeatures &) = default;
KorviStreamFeatures &KorviStreamFeatures::operator=(KorviStreamFeatures &&) = default;

KorviStreamFeatures::Mode KorviStreamFeatures::bindMode() const
{
    // This accessor and the mode accessors below each touch a single slot. The setters do not
    // check one feature against another, so keeping a combination sensible is up to the caller.
    return d->modes[Bind];
}

void KorviStreamFeatures::setBindMode(Mode mode)
{
    d->modes[Bind] = mode;
}

KorviStreamFeatures::Mode KorviStreamFeatures::sessionMode() const
{
    return d->modes[Session];
}

void KorviStreamFeatures::setSessionMode(Mode mode)
{
    d->modes[Session] = mode;
}

KorviStreamFeatures::Mode KorviStreamFeatures::nonSaslAuthMode() const
{
    return d->modes[NonSaslAuth];
}

void KorviStreamFeatures::setNonSaslAuthMode(Mode mode)
{
    d->modes[NonSaslAuth] = mode;
}

KorviStreamFeatures::Mode KorviStreamFeatures::tlsMode() const
{
    return d->modes[Tls];
}

void KorviStreamFeatures::setTlsMode(Mode mode)
{
    d->modes[Tls] = mode;
}

KorviStreamFeatures::Mode KorviStreamFeatures::streamManagementMode() const
{
    return d->modes[StreamManagement];
}

void KorviStreamFeatures::setStreamManagementMode(Mode mode)
{
    d->modes[StreamManagement] = mode;
}

KorviStreamFeatures::Mode KorviStreamFeatures::clientStateIndicationMode() const
{
    return d->modes[ClientStateIndication];
}

void KorviStreamFeatures::setClientStateIndicationMode(Mode mode)
{
    d->modes[ClientStateIndication] = mode;
}

KorviStreamFeatures::Mode KorviStreamFeatures::registerMode() const
{
    return d->modes[Register];
}

void KorviStreamFeatures::setRegisterMode(const Mode &mode)
{
    d->modes[Register] = mode;
}

bool KorviStreamFeatures::preApprovedSubscriptionsSupported() const
{
    return d->preApprovedSubscriptionsSupported;
}

void KorviStreamFeatures::setPreApprovedSubscriptionsSupported(bool supported)
{
    d->preApprovedSubscriptionsSupported = supported;
}

bool KorviStreamFeatures::rosterVersioningSupported() const
{
    return d->rosterVersioningSupported;
}

void KorviStreamFeatures::setRosterVersioningSupported(bool supported)
{
    d->rosterVersioningSupported = supported;
}

QList<QString> KorviStreamFeatures::authMechanisms() const
{
    return d->authMechanisms;
}

// Replaces the whole list; toXml() writes the names in the order given here.
void KorviStreamFeatures::setAuthMechanisms(const QList<QString> &mechanisms)
{
    d->authMechanisms = mechanisms;
}

QList<QString> KorviStreamFeatures::compressionMethods() const
{
    return d->compressionMethods;
}

void KorviStreamFeatures::setCompressionMethods(const QList<QString> &methods)
{
    d->compressionMethods = methods;
}

std::optional<Sasl2::StreamFeature> KorviStreamFeatures::sasl2Feature() const
{
    return d->sasl2Feature;
}

// An empty optional clears the feature.
void KorviStreamFeatures::setSasl2Feature(const std::optional<Sasl2::StreamFeature> &feature)
{
    d->sasl2Feature = feature;
}

bool KorviStreamFeatures::isStreamFeatures(const QDomElement &element)
{
    return element.namespaceURI() == u"http://etherx.jabber.org/streams"
        && element.tagName() == u"features";
}

// Overwrites every field, so an object can be parsed into again when the server sends new
// features, for example after TLS: whatever the new element lacks becomes Disabled, false or empty
// instead of lingering. The element's own name is not checked here; isStreamFeatures() is the test
// for that.
void KorviStreamFeatures::parse(const QDomElement &element)
{
    for (std::size_t i = 0; i < featureElements.size(); ++i) {
        d->modes[i] = readMode(element, featureElements[i]);
    }
    // For these two, presence alone counts; a "required" child would make no difference.
    d->preApprovedSubscriptionsSupported
        = !firstChildElement(element, u"sub", ns_preApproval).isNull();
    d->rosterVersioningSupported
        = !firstChildElement(element, u"ver", ns_rosterVersioning).isNull();
    d->compressionMethods = readTexts(element, u"compression", u"method", ns_compression);
    d->authMechanisms = readTexts(element, u"mechanisms", u"mechanism", ns_sasl);

    const auto sasl2 = firstChildElement(element, u"authentication", ns_sasl2);
    // The feature ends up unset both when the element is absent and when its own parser returns
    // nothing.
    d->sasl2Feature = sasl2.isNull() ? std::nullopt : Sasl2::StreamFeature::fromDom(sasl2);
}

void KorviStreamFeatures::toXml(QXmlStreamWriter *streamWriter) const
{
    XmlWriter writer(streamWriter);
    // The "stream" prefix is not declared here, so the output depends on the enclosing stream
    // header having done so.
    writer.writeStartElement(u"stream:features");
    for (std::size_t i = 0; i < featureElements.size(); ++i) {
        // A disabled feature is expressed by absence, which readMode() turns back into Disabled.
        if (d->modes[i] == Disabled) {
            continue;
        }
        writer.writeStartElement(featureElements[i].tag, featureElements[i].xmlns);
        // Enabled leaves the element empty; only Required adds a child. No namespace is passed for
        // it, and readMode() accepts the child in any.
        if (d->modes[i] == Required) {
            writer.writeEmptyElement(u"required", {});
        }
        writer.writeEndElement();
    }
    if (d->preApprovedSubscriptionsSupported) {
        writer.writeEmptyElement(u"sub", ns_preApproval);
    }
    if (d->rosterVersioningSupported) {
        writer.writeEmptyElement(u"ver", ns_rosterVersioning);
    }
    writeTexts(writer, u"compression", u"method", ns_compression, d->compressionMethods);
    writeTexts(writer, u"mechanisms", u"mechanism", ns_sasl, d->authMechanisms);
    writer.write(d->sasl2Feature);
    writer.writeEndElement();
}
