// SPDX-License-Identifier: LGPL-2.1-or-later
// Every value element: an element read from the stream goes to each element class that reads
// elements of its local name, and always to the generic element trees. Each one is parsed,
// written, read back through the stream reader, parsed and written again: the output must be one
// well-formed element that the stream reader and expat read alike, and the second writing must
// give the same bytes as the first. Input that does not start with "<" is an XMPP URI instead,
// which must survive toString() and fromString() the same way.
//
// Input: the stream's bytes after the header, or the text of a URI.
#include "korviarchiveiq.h"
#include "korviatmmanager.h"
#include "korviatmtrustmemorystorage.h"
#include "korvibitsofbinarydata.h"
#include "korviblocking_p.h"
#include "korvibookmarks2conferenceitem_p.h"
#include "korvibookmarkset.h"
#include "korvicallinviteelement.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvicontactaddresses.h"
#include "korvidataform.h"
#include "korvidiscoidentity.h"
#include "korvidiscoinfo.h"
#include "korvidiscoitems.h"
#include "korvidom_p.h"
#include "korvielement.h"
#include "korviencryptedfilesource.h"
#include "korviexportdata.h"
#include "korviextendedaddress.h"
#include "korviexternalservice.h"
#include "korvifallback.h"
#include "korvifilemetadata.h"
#include "korvifileshare.h"
#include "korvifilesourcesattachment.h"
#include "korvifuzz.h"
#include "korvigeolocitem.h"
#include "korvihash.h"
#include "korvihttpfilesource.h"
#include "korvijinglecandidate.h"
#include "korvijingleiq.h"
#include "korvijinglemessageinitiationelement.h"
#include "korvijinglepayloadtype.h"
#include "korvijinglereason.h"
#include "korvijinglertpdescription.h"
#include "korvijinglertpencryption.h"
#include "korvijinglertpfeedbackproperty.h"
#include "korvijinglertpheaderextensionproperty.h"
#include "korvimessage.h"
#include "korvimessagereaction.h"
#include "korvimixaccountdata_p.h"
#include "korvimixconfigitem.h"
#include "korvimixinfoitem.h"
#include "korvimixinvitation.h"
#include "korvimixparticipantitem.h"
#include "korvimoveditem.h"
#include "korvimuc.h"
#include "korvimuc_p.h"
#include "korvimucitem.h"
#include "korvimucroomconfig.h"
#include "korvimucroominfo.h"
#include "korvimucvoicerequest.h"
#include "korviomemodevicebundle.h"
#include "korviomemodevicelist.h"
#include "korviomemoelement.h"
#include "korviomemoitems.h"
#include "korvioutofbandurl.h"
#include "korvipubsubitem.h"
#include "korviresultset.h"
#include "korvirosteraccountdata_p.h"
#include "korvirosteriq.h"
#include "korvirpcmarshaller.h"
#include "korvisasl2_p.h"
#include "korvisasl_p.h"
#include "korvisdpparameter.h"
#include "korvistanza.h"
#include "korvistarttlspacket.h"
#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korvistreammanagement_p.h"
#include "korvithumbnail.h"
#include "korvitransferfileinfo.h"
#include "korvituneitem.h"
#include "korvitrustmessageelement.h"
#include "korviuri.h"
#include "korviutils.h"
#include "korvivcardaddress.h"
#include "korvivcardemail.h"
#include "korvivcardmanager.h"
#include "korvivcardorganization.h"
#include "korvivcardphone.h"
#include "korvixmlelement.h"

#include <QHash>

#include <algorithm>

#include <type_traits>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviFuzz::WriteFunction;

namespace {

// Caps how many top-level elements of a stream are tested, because one element costs many round
// trips: an "item" alone goes to 14 readers besides the three generic ones.
constexpr qsizetype MaximumElements = 4;

// For classes with a parse() member: a default-built value is filled from the element and written
// again. An empty optional means that the class refused the element, which is not a failure; where
// parse() returns nothing there is no refusal, and whatever was read is written.
template<typename T> std::optional<QByteArray> viaParse(const QDomElement &element)
{
    T value;
    // The return type of parse() is looked at without calling it, and only the fitting branch is
    // compiled. An ordinary "if" would not build for classes whose parse() returns void.
    if constexpr (std::is_same_v<decltype(value.parse(element)), bool>) {
        if (!value.parse(element)) {
            return std::nullopt;
        }
    } else {
        value.parse(element);
    }
    return KorviFuzz::writeXml(value);
}

// For classes with a static fromDom(), which returns either an optional or a variant that may hold
// T. Both kinds of refusal, an empty optional and another alternative in the variant, become an
// empty optional here.
template<typename T> std::optional<QByteArray> viaFromDom(const QDomElement &element)
{
    const auto value = T::fromDom(element);
    // The value is declared const, so its type is a const optional. Without remove_cv_t the
    // comparison would be false for optionals too, and they would end up in the variant branch,
    // which does not compile for them.
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(value)>, std::optional<T>>) {
        if (!value) {
            return std::nullopt;
        }
        return KorviFuzz::writeXml(*value);
    } else {
        // Given a pointer, get_if() answers null when the variant holds another alternative, where
        // std::get() would throw.
        const auto *parsed = std::get_if<T>(&value);
        if (!parsed) {
            return std::nullopt;
        }
        return KorviFuzz::writeXml(*parsed);
    }
}

// Forms with typed fields: read through a data form, written as one.
template<typename T> std::optional<QByteArray> viaDataForm(const QDomElement &element)
{
    // The generic form is read first, and what parse() made of the element is not tested here. The
    // refusal comes from fromDataForm() below, which decides whether the form is one of type T.
    KorviDataForm form;
    form.parse(element);
    T value;
    if (!KorviDataFormBase::fromDataForm(form, value)) {
        return std::nullopt;
    }
    return KorviFuzz::writeXml(value.toDataForm());
}

// Never refuses an element, so any input element, of whatever name or namespace, gets at least
// this round trip and the one of viaKorviElement().
std::optional<QByteArray> viaGenericElement(const QDomElement &element)
{
    return KorviFuzz::writeXml(Korvi::Xml::Element::fromDom(element));
}

std::optional<QByteArray> viaKorviElement(const QDomElement &element)
{
    return KorviFuzz::writeXml(KorviElement(element));
}

// The organisation is a group of fields of the vCard element, written inside it.
std::optional<QByteArray> viaVCardOrganization(const QDomElement &element)
{
    // The parser gets the whole vCard element and picks the organisation's fields out of it, so
    // the reader is registered under "vCard" and not under the name of a field.
    KorviVCardOrganization organization;
    organization.parse(element);
    return Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *writer) {
            // toXml() writes the fields without an element around them. The wrapper makes them one
            // root element again, with the name and namespace under which the next reading looks
            // for them. The namespace is written after the start tag is opened so that it applies
            // to this element.
            writer->writeStartElement(u"vCard"_s);
            writer->writeDefaultNamespace(u"vcard-temp"_s);
            organization.toXml(writer);
            writer->writeEndElement();
        }));
}

// An account export document with the roster's, the vCard's and the MIX channels' elements.
std::optional<QByteArray> viaExportData(const QDomElement &element)
{
    // The lambda runs on the first call only, since a static local is initialised once. The export
    // elements must be registered before the first fromDom() below, and registering them again for
    // each input would be repeated work on state that outlives the call.
    static const bool registered = [] {
        Korvi::Private::registerRosterExportElement();
        Korvi::Private::registerMixExportElement();
        // Its constructor registers the vCard's element.
        KorviVCardManager manager;
        return true;
    }();
    // The variable exists only to run the lambda once; its value is not read.
    Q_UNUSED(registered);
    const auto parsed = KorviExportData::fromDom(element);
    const auto *data = std::get_if<KorviExportData>(&parsed);
    if (!data) {
        return std::nullopt;
    }
    QByteArray xml;
    {
        // The writer holds a pointer to the byte array, so it lives in a scope of its own and is
        // gone before the bytes are cut and returned.
        QXmlStreamWriter writer(&xml);
        data->toXml(&writer);
    }
    // The document without its declaration.
    return xml.mid(xml.indexOf("?>") + 2);
}

// OMEMO 2 device and key IDs are read in 1 to 2147483647 and written so: every ID that was read
// is written as it was read, and an element with any other ID is refused.
bool hasInvalidId(const KorviOmemoDeviceList &list)
{
    // Valid IDs are 1 to 2147483647, the positive range of a signed 32-bit integer: 0 and
    // 2147483648 both count as invalid. An empty list has no invalid ID, as any_of() is false for
    // an empty range.
    return std::any_of(list.cbegin(), list.cend(), [](const auto &device) {
        return device.id() == 0 || device.id() > 2147483647u;
    });
}

// The pre keys are held by their IDs, so it is the keys of the container that are tested. A pre
// key ID of 0 is invalid, while the ID of the signed pre key is only held against the upper bound.
bool hasInvalidId(const KorviOmemoDeviceBundle &bundle)
{
    // Kept in a local so that both iterators below come from the same container; two calls of
    // publicPreKeys() could give two separate copies.
    const auto preKeys = bundle.publicPreKeys();
    return bundle.signedPublicPreKeyId() > 2147483647u
        || std::any_of(preKeys.keyBegin(), preKeys.keyEnd(),
                       [](uint32_t id) { return id == 0 || id > 2147483647u; });
}

// Like viaParse(), with a check of the IDs between reading and writing. An ID out of range is
// reported as a failure and not as a refusal, because parse() itself is expected to keep such IDs
// out of the value.
template<typename T> std::optional<QByteArray> viaOmemoParse(const QDomElement &element)
{
    T value;
    value.parse(element);
    bool invalid = false;
    // The item classes wrap a device list or a bundle, which is taken out first. The last branch
    // serves the bare list and the bare bundle, and the overload of hasInvalidId() is picked by
    // the type. A single device is held against the upper bound only, so an ID of 0 passes here
    // although it would not in a list.
    if constexpr (std::is_same_v<T, KorviOmemoDeviceElement>) {
        invalid = value.id() > 2147483647u;
    } else if constexpr (std::is_same_v<T, KorviOmemoDeviceListItem>) {
        invalid = hasInvalidId(value.deviceList());
    } else if constexpr (std::is_same_v<T, KorviOmemoDeviceBundleItem>) {
        invalid = hasInvalidId(value.deviceBundle());
    } else {
        invalid = hasInvalidId(value);
    }
    if (invalid) {
        KorviFuzz::fail("an OMEMO ID outside 1 to 2147483647 was read", KorviFuzz::canonical(element));
    }
    return KorviFuzz::writeXml(value);
}

// Envelopes are written by JID and device ID: writing what was read back gives the same bytes.
std::optional<QByteArray> viaOmemoElement(const QDomElement &element)
{
    // No result of parse() is tested, so this reader never refuses. An "encrypted" element that is
    // meant for the file source class is read and written here as well, and what comes out must be
    // stable all the same.
    KorviOmemoElement value;
    value.parse(element);
    return KorviFuzz::writeXml(value);
}

// One entry of the table: a class under test, reduced to a label and a function, so that classes
// without a common base can stand in one list.
struct Reader
{
    // Names the class in failure reports. The pointer is not owned, so it must outlive the table;
    // the entries use string literals.
    const char *type;
    // Reads the element and writes what was read. An empty optional says that the element is not
    // one for this class. Being a plain function pointer, it takes instances of the templates
    // above as well as ordinary functions, but no lambda with captures.
    std::optional<QByteArray> (*write)(const QDomElement &);
};

// The element classes by the local name of the elements they read.
const QHash<QString, QList<Reader>> &readers()
{
    // Built on the first call and then shared by all inputs. The key is the local name without the
    // namespace, so an element also reaches classes made for other namespaces: an "x" goes to all
    // eight "x" readers, and each must refuse it or write something that round-trips.
    static const QHash<QString, QList<Reader>> table = [] {
        QHash<QString, QList<Reader>> t;
        // The first entry for a name creates its list, and later ones are appended, so readers of
        // one name run in the order in which they are added here.
        const auto add = [&t](const char *name, Reader reader) {
            t[QString::fromLatin1(name)].append(reader);
        };
        add("x", {"data form", viaParse<KorviDataForm>});
        add("x", {"muc room info", viaDataForm<KorviMucRoomInfo>});
        add("x", {"muc voice request", viaDataForm<KorviMucVoiceRequest>});
        add("x", {"muc room config", viaDataForm<KorviMucRoomConfig>});
        add("x", {"muc user query", viaFromDom<Korvi::Muc::UserQuery>});
        add("x", {"muc direct invitation", viaFromDom<Korvi::Muc::DirectInvitation>});
        add("x", {"out-of-band url", viaParse<KorviOutOfBandUrl>});
        add("features", {"stream features", viaParse<KorviStreamFeatures>});
        // One packet class reads three element names. "proceed" and "failure" are shared with
        // other protocols below, Jingle messages and SASL among them, and such an element is tried
        // with all of these classes.
        add("starttls", {"starttls packet", viaParse<KorviStartTlsPacket>});
        add("proceed", {"starttls packet", viaParse<KorviStartTlsPacket>});
        add("failure", {"starttls packet", viaParse<KorviStartTlsPacket>});
        add("starttls", {"starttls request", viaFromDom<StarttlsRequest>});
        add("proceed", {"starttls proceed", viaFromDom<StarttlsProceed>});
        add("bind", {"bind", viaFromDom<BindElement>});
        add("error", {"stream error", viaFromDom<StreamErrorElement>});
        add("error", {"stanza error", viaParse<KorviStanza::Error>});
        add("enable", {"sm enable", viaFromDom<SmEnable>});
        add("enabled", {"sm enabled", viaFromDom<SmEnabled>});
        add("resume", {"sm resume", viaFromDom<SmResume>});
        add("resumed", {"sm resumed", viaFromDom<SmResumed>});
        add("failed", {"sm failed", viaFromDom<SmFailed>});
        add("a", {"sm ack", viaFromDom<SmAck>});
        add("r", {"sm request", viaFromDom<SmRequest>});
        add("auth", {"sasl auth", viaFromDom<Sasl::Auth>});
        add("challenge", {"sasl challenge", viaFromDom<Sasl::Challenge>});
        add("response", {"sasl response", viaFromDom<Sasl::Response>});
        add("success", {"sasl success", viaFromDom<Sasl::Success>});
        add("failure", {"sasl failure", viaFromDom<Sasl::Failure>});
        add("authentication", {"sasl2 feature", viaFromDom<Sasl2::StreamFeature>});
        add("authenticate", {"sasl2 authenticate", viaFromDom<Sasl2::Authenticate>});
        add("user-agent", {"sasl2 user agent", viaFromDom<Sasl2::UserAgent>});
        add("challenge", {"sasl2 challenge", viaFromDom<Sasl2::Challenge>});
        add("response", {"sasl2 response", viaFromDom<Sasl2::Response>});
        add("success", {"sasl2 success", viaFromDom<Sasl2::Success>});
        add("failure", {"sasl2 failure", viaFromDom<Sasl2::Failure>});
        add("continue", {"sasl2 continue", viaFromDom<Sasl2::Continue>});
        add("abort", {"sasl2 abort", viaFromDom<Sasl2::Abort>});
        // Feature and request share one name, here and for "fast", and differ only in content.
        // Both classes get the element, together with the older resource binding that is
        // registered under "bind" above.
        add("bind", {"bind2 feature", viaFromDom<Bind2Feature>});
        add("bind", {"bind2 request", viaFromDom<Bind2Request>});
        add("bound", {"bind2 bound", viaFromDom<Bind2Bound>});
        add("fast", {"fast feature", viaFromDom<FastFeature>});
        add("fast", {"fast request", viaFromDom<FastRequest>});
        add("request-token", {"fast token request", viaFromDom<FastTokenRequest>});
        add("token", {"fast token", viaFromDom<FastToken>});
        add("content", {"jingle content", viaParse<KorviJingleIq::Content>});
        add("reason", {"jingle reason", viaParse<KorviJingleReason>});
        add("description", {"jingle rtp description", viaParse<KorviJingleRtpDescription>});
        add("payload-type", {"jingle payload type", viaParse<KorviJinglePayloadType>});
        add("candidate", {"jingle candidate", viaParse<KorviJingleCandidate>});
        add("crypto", {"jingle rtp crypto", viaParse<KorviJingleRtpCryptoElement>});
        add("encryption", {"jingle rtp encryption", viaParse<KorviJingleRtpEncryption>});
        add("rtcp-fb", {"jingle rtcp feedback", viaParse<KorviJingleRtpFeedbackProperty>});
        add("rtcp-fb-trr-int",
            {"jingle rtcp feedback interval", viaParse<KorviJingleRtpFeedbackInterval>});
        add("rtp-hdrext",
            {"jingle rtp header extension", viaParse<KorviJingleRtpHeaderExtensionProperty>});
        add("parameter", {"sdp parameter", viaParse<KorviSdpParameter>});
        // One class stands for six message types that are told apart by the element name, so it
        // has to be registered under each of them.
        for (const char *name : {"propose", "ringing", "proceed", "reject", "retract", "finish"}) {
            add(name, {"jingle message initiation", viaParse<KorviJingleMessageInitiationElement>});
        }
        // "retract" and "reject" are in the list above too, so these two names reach both the
        // Jingle message class and the call invite class.
        for (const char *name : {"invite", "retract", "accept", "reject", "left"}) {
            add(name, {"call invite", viaParse<KorviCallInviteElement>});
        }
        add("history", {"muc history", viaFromDom<Korvi::Muc::HistoryOptions>});
        add("destroy", {"muc destroy", viaFromDom<Korvi::Muc::Destroy>});
        // "item" is the most shared name: MUC, PubSub, service discovery and roster classes all
        // use it. The PubSub item classes differ in the payload they expect inside, which the name
        // of the outer element does not show.
        add("item", {"muc item", viaFromDom<Korvi::Muc::Item>});
        add("item", {"muc item (iq)", viaParse<KorviMucItem>});
        add("item", {"pubsub item", viaParse<KorviPubSubItem>});
        add("item", {"geoloc item", viaParse<KorviGeolocItem>});
        add("item", {"tune item", viaParse<KorviTuneItem>});
        add("item", {"bookmark conference item", viaParse<Bookmarks2ConferenceItem>});
        add("item", {"moved item", viaParse<KorviMovedItem>});
        add("item", {"mix config item", viaParse<KorviMixConfigItem>});
        add("item", {"mix info item", viaParse<KorviMixInfoItem>});
        add("item", {"mix participant item", viaParse<KorviMixParticipantItem>});
        add("invite", {"muc invite", viaFromDom<Korvi::Muc::Invite>});
        add("decline", {"muc decline", viaFromDom<Korvi::Muc::Decline>});
        add("query", {"muc admin query", viaFromDom<MucAdminQuery>});
        add("query", {"muc owner query", viaFromDom<MucOwnerQuery>});
        add("query", {"muc register query", viaFromDom<MucRegisterQuery>});
        add("unique", {"muc unique query", viaFromDom<MucUniqueQuery>});
        add("invitation", {"mix invitation", viaParse<KorviMixInvitation>});
        add("file", {"file metadata", viaParse<KorviFileMetadata>});
        add("file", {"transfer file info", viaParse<KorviTransferFileInfo>});
        add("file-sharing", {"file share", viaParse<KorviFileShare>});
        add("sources", {"file sources", viaFromDom<KorviFileSourcesAttachment>});
        add("hash", {"hash", viaParse<KorviHash>});
        add("hash-used", {"hash used", viaParse<KorviHashUsed>});
        add("url-data", {"http file source", viaParse<KorviHttpFileSource>});
        add("encrypted", {"encrypted file source", viaParse<KorviEncryptedFileSource>});
        add("thumbnail", {"thumbnail", viaParse<KorviThumbnail>});
        add("key", {"omemo envelope", viaParse<KorviOmemoEnvelope>});
        add("encrypted", {"omemo element", viaOmemoElement});
        // The classes that carry OMEMO device or key IDs go through viaOmemoParse() for its range
        // check; the envelope and the message element do not.
        add("devices", {"omemo device list", viaOmemoParse<KorviOmemoDeviceList>});
        add("device", {"omemo device", viaOmemoParse<KorviOmemoDeviceElement>});
        add("bundle", {"omemo device bundle", viaOmemoParse<KorviOmemoDeviceBundle>});
        add("item", {"omemo device list item", viaOmemoParse<KorviOmemoDeviceListItem>});
        add("item", {"omemo device bundle item", viaOmemoParse<KorviOmemoDeviceBundleItem>});
        add("key-owner", {"trust message key owner", viaParse<KorviTrustMessageKeyOwner>});
        add("trust-message", {"trust message", viaParse<KorviTrustMessageElement>});
        add("fallback", {"fallback", viaFromDom<KorviFallback>});
        add("reactions", {"reactions", viaParse<KorviMessageReaction>});
        add("address", {"extended address", viaParse<KorviExtendedAddress>});
        // Query and reply of result set management have the same element name, so both classes
        // read each "set".
        add("set", {"result set query", viaParse<KorviResultSetQuery>});
        add("set", {"result set reply", viaParse<KorviResultSetReply>});
        add("identity", {"disco identity", viaFromDom<KorviDiscoIdentity>});
        add("query", {"disco info", viaFromDom<KorviDiscoInfo>});
        add("query", {"disco items", viaFromDom<KorviDiscoItems>});
        add("item", {"disco item", viaFromDom<KorviDiscoItem>});
        add("item", {"roster item", viaParse<KorviRosterIq::Item>});
        // The table is looked up with exact case, so the vCard names must stand here in the upper
        // case that the format uses: an "adr" element would not reach this reader.
        add("ADR", {"vcard address", viaParse<KorviVCardAddress>});
        add("EMAIL", {"vcard email", viaParse<KorviVCardEmail>});
        add("TEL", {"vcard phone", viaParse<KorviVCardPhone>});
        add("vCard", {"vcard organization", viaVCardOrganization});
        add("x", {"contact addresses", viaDataForm<KorviContactAddresses>});
        add("service", {"external service", viaParse<KorviExternalService>});
        // XML-RPC values have their own marshalling functions and no class with parse() or
        // fromDom(), so a function with the same signature from the fuzzing helpers is used.
        add("value", {"xml-rpc value", KorviFuzz::writeRpcValue});
        add("chat", {"archive chat", viaParse<KorviArchiveChat>});
        add("account-data", {"account data", viaExportData});
        add("storage", {"bookmark set", viaParse<KorviBookmarkSet>});
        add("conference", {"bookmark conference", viaFromDom<KorviBookmarkConference>});
        add("url", {"bookmark url", viaFromDom<KorviBookmarkUrl>});
        // One class template serves the three blocking elements, and the action given as its
        // argument selects which of them is meant.
        add("blocklist", {"blocklist", viaFromDom<Blocking<BlockingAction::Fetch>>});
        add("block", {"block", viaFromDom<Blocking<BlockingAction::Block>>});
        add("unblock", {"unblock", viaFromDom<Blocking<BlockingAction::Unblock>>});
        return t;
    }();
    return table;
}

// The bits-of-binary objects are read from the children of their parent.
std::optional<QByteArray> viaBitsOfBinary(const QDomElement &element)
{
    KorviBitsOfBinaryDataList list;
    list.parse(element);
    // Elements without such an object among their children are the usual case, as this reader is
    // tried on any element; they count as refused.
    if (list.isEmpty()) {
        return std::nullopt;
    }
    return Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *writer) {
            // The list writes its objects side by side. The invented parent makes them one
            // well-formed element, and its own namespace is different from that of the objects,
            // which therefore have to carry theirs.
            writer->writeStartElement(u"parent"_s);
            writer->writeDefaultNamespace(u"urn:korvi:fuzz"_s);
            list.toXml(writer);
            writer->writeEndElement();
        }));
}

// Automatic trust management applies what a trust message says: from an own device and from a
// contact, with the sender key authenticated and not, the storage grows by no more than the
// message names, and nothing crashes.
void checkAutomaticTrust(const QDomElement &element)
{
    // Created once and kept for the whole process, as a client is costly to build for each input.
    // It starts without managers, so the one added in each round below is the only one. Its JID
    // makes the first sender below another device of the same account and the second one a
    // contact.
    static auto *client = [] {
        auto *client = new KorviClient(KorviClient::NoManagers);
        client->configuration().setJid(u"fuzz@example.org/here"_s);
        return client;
    }();
    const auto encryption = u"urn:xmpp:omemo:2"_s;
    KorviTrustMessageElement trust;
    trust.parse(element);
    // The message counts only for the encryption that decrypted it.
    trust.setEncryption(encryption);
    // The upper bound for what the storage may hold afterwards: one for each key that is named,
    // trusted or distrusted, with repeated keys counted again. Two trusted and one distrusted key
    // of one owner and one trusted key of another give 4.
    qsizetype statements = 0;
    const auto owners = trust.keyOwners();
    for (const auto &owner : owners) {
        statements += owner.trustedKeys().size() + owner.distrustedKeys().size();
    }
    for (const auto &from : {u"fuzz@example.org/there"_s, u"contact@example.org/there"_s}) {
        for (const bool authenticated : {false, true}) {
            // Each of the four rounds starts with an empty storage, so that the count below is due
            // to this one message. The manager gets the address of this local and has to be
            // removed from the client before the round ends.
            KorviAtmTrustMemoryStorage storage;
            auto *manager = new KorviAtmManager(&storage);
            client->addExtension(manager);
            // Must happen before the message is handled, since the manager looks at the trust in
            // the sender key at that time. The key is stored under the bare JID, without the
            // resource of the sending device.
            if (authenticated) {
                storage.addKeys(encryption, KorviUtils::jidToBareJid(from), {"sender"},
                                Korvi::TrustLevel::Authenticated);
            }
            KorviE2eeMetadata metadata;
            metadata.setEncryption(Korvi::Omemo2);
            // The same key ID that was stored above. In the rounds without authentication the
            // storage does not know it, which tests the path for a sender that is not trusted yet.
            metadata.setSenderKey("sender");
            KorviMessage message;
            message.setFrom(from);
            message.setTrustMessageElement(trust);
            message.setE2eeMetadata(metadata);
            // A memory storage has nothing to wait for, so the task must be finished when the call
            // returns. The counting below depends on it: it takes results with await_resume()
            // directly, without suspending.
            if (!manager->handleMessage(message).await_ready()) {
                KorviFuzz::fail("a trust message on a memory storage did not finish at once");
            }
            qsizetype held = 0;
            const auto keys = storage.keys(encryption, {}).await_resume();
            for (const auto &byOwner : keys) {
                held += byOwner.size();
            }
            // Decisions from a sender that is not authenticated are kept for later instead of
            // being applied, so they have to be counted too, or growth in those rounds would go
            // unseen.
            const auto postponed = storage.keysForPostponedTrustDecisions(encryption, {}).await_resume();
            for (const auto &byOwner : postponed) {
                held += byOwner.size();
            }
            // The sender key that the round itself added is allowed on top. With 3 keys named, up
            // to 3 entries may be held after a round without authentication and up to 4 after one
            // with it.
            if (held > statements + (authenticated ? 1 : 0)) {
                KorviFuzz::fail("a trust message grew the storage beyond what it names",
                                QString::number(held) + u" > "_s + QString::number(statements));
            }
            // Comes before the storage goes out of scope, as the client would otherwise keep a
            // manager that points to a destroyed object. It also leaves the shared client empty
            // for the next round.
            client->removeExtension(manager);
        }
    }
}

// The SDP written from a Jingle content that a peer sent reads back as the same values: none
// of them may add a line or be read as another value.
void checkJingleSdp(const QDomElement &element)
{
    KorviJingleIq::Content content;
    content.parse(element);
    const auto sdp = content.toSdp();
    // A content that gives no SDP has nothing to read back.
    if (sdp.isEmpty()) {
        return;
    }
    KorviJingleIq::Content reread;
    if (!reread.parseSdp(sdp)) {
        KorviFuzz::fail("the SDP of a Jingle content does not read back", sdp);
    }
    // Reports which value changed, with the whole SDP below it. The length checks further down
    // rely on the report ending the run: the loops after them index both lists with the same
    // position.
    const auto differs = [&](const char *what) {
        KorviFuzz::fail("the SDP of a Jingle content reads back with another value",
                        QString::fromLatin1(what) + u'\n' + sdp);
    };
    if (reread.descriptionMedia() != content.descriptionMedia()) {
        differs("media");
    }
    if (reread.transportUser() != content.transportUser()
        || reread.transportPassword() != content.transportPassword()) {
        differs("credentials");
    }
    if (reread.transportFingerprintSetup() != content.transportFingerprintSetup()) {
        differs("setup");
    }
    // SDP carries hash name and fingerprint together in one attribute, so without a hash name
    // there is nothing to compare. With a name but no fingerprint, only the fingerprint has to
    // read back, as empty, and the name may be lost.
    if (!content.transportFingerprintHash().isEmpty()
        && (reread.transportFingerprint() != content.transportFingerprint()
            || (!content.transportFingerprint().isEmpty()
                && reread.transportFingerprintHash() != content.transportFingerprintHash()))) {
        differs("fingerprint");
    }
    const auto types = content.payloadTypes();
    const auto rereadTypes = reread.payloadTypes();
    // The lists are compared by position, so equal lengths come first; the order of the payload
    // types is part of what must survive, as it expresses preference.
    if (types.size() != rereadTypes.size()) {
        differs("payload types");
    }
    for (qsizetype i = 0; i < types.size(); ++i) {
        const auto &a = types.at(i);
        const auto &b = rereadTypes.at(i);
        // The format line of telephone events is a bare list such as 0-15 and not a series of
        // named parameters, so "events" is the only parameter that can be expected back.
        const bool events = a.name() == u"telephone-event";
        // Channel counts of 0 and 1 are equal here, because SDP may leave the count out for one
        // channel: 0 and 1 both become 1, while 2 against 1 is still a difference.
        if (a.id() != b.id() || a.name() != b.name() || a.clockrate() != b.clockrate()
            || std::max<int>(a.channels(), 1) != std::max<int>(b.channels(), 1)
            || (events ? a.parameters().value(u"events"_s) != b.parameters().value(u"events"_s)
                       : a.parameters() != b.parameters())) {
            differs("payload type");
        }
    }
    const auto candidates = content.transportCandidates();
    const auto rereadCandidates = reread.transportCandidates();
    if (candidates.size() != rereadCandidates.size()) {
        differs("candidates");
    }
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const auto &a = candidates.at(i);
        const auto &b = rereadCandidates.at(i);
        // The protocol is expected back in lower case whatever the peer sent: "UDP" must read back
        // as "udp". Only the original is converted, so a reread value in upper case is reported.
        if (a.foundation() != b.foundation() || a.component() != b.component()
            || a.protocol().toLower() != b.protocol() || a.priority() != b.priority()
            || a.host() != b.host() || a.port() != b.port() || a.type() != b.type()
            || a.generation() != b.generation()) {
            differs("candidate");
        }
    }
}

// A roster item's groups are a set, whose order depends on how it was built: the same groups
// must give the same bytes.
void checkRosterGroups(const QDomElement &element)
{
    KorviRosterIq::Item item;
    item.parse(element);
    const auto groups = item.groups();
    // With no group or a single one there is only one possible order.
    if (groups.size() < 2) {
        return;
    }
    auto names = groups.values();
    QSet<QString> rebuilt;
    // The iteration order of a hash set depends on its number of buckets and on the order of
    // insertion. The large reserve changes the first and the reversed loop the second, so that the
    // same names are likely to come out in another order than from the parsed item.
    rebuilt.reserve(1024);
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        rebuilt.insert(*it);
    }
    // Copied from the parsed item so that the groups' order is the only thing that can make the
    // two outputs differ.
    auto again = item;
    again.setGroups(rebuilt);
    if (KorviFuzz::writeXml(item) != KorviFuzz::writeXml(again)) {
        KorviFuzz::fail("the same roster groups are written in another order",
                        QString::fromUtf8(KorviFuzz::writeXml(item)));
    }
}

// The same envelopes, read in another order, must give the same bytes (the encrypting side adds
// them in the order of a hash). Only where no device has two envelopes under one JID: for those
// the order says which is the newest.
void checkOmemoOrder(const QDomElement &element)
{
    // The envelopes are moved in a deep copy. A QDomElement is a handle to shared nodes, so
    // changing the given one would change the element that the caller goes on using.
    QDomDocument document;
    auto reordered = document.importNode(element, true).toElement();
    document.appendChild(reordered);
    const auto header = Korvi::Private::firstChildElement(reordered, u"header");
    // There is one "keys" element for each JID, and envelopes are moved only within theirs: moving
    // one to another would change its meaning and not just its place.
    for (auto keys = Korvi::Private::firstChildElement(header, u"keys"); !keys.isNull();
         keys = Korvi::Private::nextSiblingElement(keys, u"keys")) {
        // All envelopes are collected before any is moved, because a move changes the sibling
        // links that the loop below follows.
        QList<QDomElement> envelopes;
        QSet<QString> devices;
        for (auto key = Korvi::Private::firstChildElement(keys, u"key"); !key.isNull();
             key = Korvi::Private::nextSiblingElement(key, u"key")) {
            envelopes.append(key);
            // Compared as numbers, so "7" and "07" are the same device. Text that is no number
            // gives 0, so two such IDs count as one device and the element is left out of the
            // check.
            devices.insert(QString::number(key.attribute(u"rid"_s).toUInt()));
        }
        // Fewer distinct devices than envelopes means that one device has several. This gives up
        // on the whole element, not only on this JID, since the outputs are compared as a whole.
        if (devices.size() != envelopes.size()) {
            return;
        }
        for (const auto &key : std::as_const(envelopes)) {
            keys.insertBefore(keys.removeChild(key), keys.firstChild());
        }
    }
    KorviOmemoElement read;
    read.parse(element);
    KorviOmemoElement readReordered;
    readReordered.parse(reordered);
    if (KorviFuzz::writeXml(read) != KorviFuzz::writeXml(readReordered)) {
        KorviFuzz::fail("the same OMEMO envelopes in another order give other bytes",
                        QString::fromUtf8(KorviFuzz::writeXml(read)));
    }
}

// Text that is no XMPP URI is skipped. The first writing may differ from the input, for example in
// its escaping; what is required is that it parses and that writing it once more gives the same
// text.
void checkUri(const QByteArray &input)
{
    // Bytes that are not valid UTF-8 become replacement characters, so the parser gets a valid
    // string for any input.
    auto parsed = KorviUri::fromString(QString::fromUtf8(input));
    auto *uri = std::get_if<KorviUri>(&parsed);
    if (!uri) {
        return;
    }
    const auto first = uri->toString();
    auto reparsed = KorviUri::fromString(first);
    auto *second = std::get_if<KorviUri>(&reparsed);
    // Relies on fail() not returning, as the null pointer would be used right below.
    if (!second) {
        KorviFuzz::fail("a written URI does not parse", first);
    }
    const auto secondText = second->toString();
    if (secondText != first) {
        KorviFuzz::fail("a URI read back writes differently", first + u'\n' + secondText);
    }
}

void testOne(const QByteArray &input)
{
    // Empty input does not start with "<" either and is tried as a URI.
    if (!input.startsWith('<')) {
        checkUri(input);
        return;
    }
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    for (const auto &element : stream.elements.mid(0, MaximumElements)) {
        // Written inside a parent of the element's own namespace, as in a stanza: some elements
        // inherit it.
        const auto parentNamespace = element.namespaceURI();
        // These three run for any element, whatever its name. Being given the parent's namespace,
        // the check can place the output where an inherited namespace still resolves.
        KorviFuzz::checkRoundTrip("generic element", element, viaGenericElement, parentNamespace);
        KorviFuzz::checkRoundTrip("element tree", element, viaKorviElement, parentNamespace);
        KorviFuzz::checkRoundTrip("bits of binary", element, viaBitsOfBinary, parentNamespace);
        // DOM elements built without namespace processing have an empty local name, and for those
        // the tag name is used.
        const auto local = element.localName().isEmpty() ? element.tagName() : element.localName();
        // An unknown name gives an empty list, and the element then has only the generic round
        // trips.
        for (const auto &reader : readers().value(local)) {
            KorviFuzz::checkRoundTrip(reader.type, element, reader.write, parentNamespace);
        }
        if (KorviTrustMessageElement::isTrustMessageElement(element)) {
            checkAutomaticTrust(element);
        }
        // Only the name is tested here, not the namespace, and the same holds for "item" below:
        // any element of that name is parsed as a Jingle content or a roster item, and the checks
        // must hold for whatever was read from it.
        if (local == u"content") {
            checkJingleSdp(element);
        }
        if (local == u"item") {
            checkRosterGroups(element);
        }
        if (KorviOmemoElement::isOmemoElement(element)) {
            checkOmemoOrder(element);
        }
    }
}

} // namespace

// Makes testOne() the entry point that the harness calls with each input. State that outlives a
// call, such as the reader table and the shared client, is therefore set up on first use inside
// the functions.
KORVI_FUZZ_HARNESS(testOne)
