// SPDX-License-Identifier: LGPL-2.1-or-later
// Stanzas read from the stream: every message in each of its parse modes, every presence, every
// IQ as the generic IQ and as each IQ class that recognises it. Each is parsed, written, read
// back through the stream reader and parsed and written again: the output must be one
// well-formed element that the stream reader and expat read alike, and the second writing must
// give the same bytes as the first.
//
// Messages are also offered to a PubSub manager's event dispatch, whose handler reads the event,
// and messages and IQs to the archive managers of a client that is not connected, which read
// archive results and answers themselves; messages also to the call managers (Jingle Message
// Initiation and call invitations), whose tables of calls must stay within their bounds;
// presences and messages, as the client reports them, to a signal-based MUC room; presences
// and messages to a task-based MUC manager with two rooms, one being joined
// ("room1@conference.localhost" as "alice") and one joined ("joined@conference.localhost"),
// fresh for every input; and IQs to a call manager's Jingle dispatch, whose calls must stay
// within their bound.
//
// Input: the stream's bytes after the header.
#include "korviarchiveiq.h"
#include "korviarchivemanager.h"
#include "korvibindiq.h"
#include "korvibytestreamiq.h"
#include "korvibitsofbinaryiq.h"
#include "korvicallinvitemanager.h"
#include "korvicallmanager.h"
#include "korvicallmanager_p.h"
#include "korviclient.h"
#include "korvidiscoveryiq.h"
#include "korvidiscoverymanager.h"
#include "korvidom_p.h"
#include "korvielement.h"
#include "korvientitytimeiq.h"
#include "korviexternalservicediscoveryiq.h"
#include "korvifuzz.h"
#include "korvihttpuploadiq.h"
#include "korviibbiq.h"
#include "korviiq_p.h"
#include "korvijingleiq.h"
#include "korvijinglemessageinitiationmanager.h"
#include "korvimamiq.h"
#include "korvimammanager.h"
#include "korvimessage.h"
#include "korvimessagecarbons_p.h"
#include "korvimixinvitationiq.h"
#include "korvimixiq.h"
#include "korvimixmanager.h"
#include "korvimixsubscriptionupdateiq.h"
#include "korvimuc_p.h"
#include "korvimuciq.h"
#include "korvimucmanager.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korvimucroom.h"
#include "korvinonsaslauthiq.h"
#include "korviomemoiq.h"
#include "korvipingiq.h"
#include "korvipresence.h"
#include "korviprivatestorageiq.h"
#include "korvipubsubevent.h"
#include "korvipubsubeventhandler.h"
#include "korvipubsubiq.h"
#include "korvipubsubiqbase.h"
#include "korvipubsubmanager.h"
#include "korvipushenableiq.h"
#include "korviregisteriq.h"
#include "korvirosteriq.h"
#include "korvirpciq.h"
#include "korvisessioniq.h"
#include "korvistreaminitiationiq.h"
#include "korvitransfermanager.h"
#include "korviuserlocationmanager.h"
#include "korviusertunemanager.h"
#include "korvivcardiq.h"
#include "korviversioniq.h"

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;
using KorviFuzz::checkRoundTrip;

namespace {

constexpr qsizetype MaximumStanzas = 4;

template<typename T> std::optional<QByteArray> writeStanza(const T &stanza)
{
    return Korvi::Private::serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&stanza](QXmlStreamWriter *writer) { stanza.toXml(writer); }));
}

template<typename T> KorviFuzz::WriteFunction iqWriter()
{
    return [](const QDomElement &element) -> std::optional<QByteArray> {
        T iq;
        static_cast<KorviIq &>(iq).parse(element);
        return writeStanza(static_cast<const KorviIq &>(iq));
    };
}

// The copy inside a carbon, written back inside the same wrapper. The message writer leaves the
// namespace to its context, so the copy goes through a tree read in the client stream's.
std::optional<QByteArray> writeCarbonCopy(const QDomElement &element)
{
    using namespace Korvi::Private;
    for (const auto tag : {u"sent", u"received"}) {
        const auto copy = readCarbonCopy(firstChildElement(element, tag, ns_carbons));
        if (!copy) {
            continue;
        }
        const auto stream = KorviFuzz::readStream(*writeStanza(*copy));
        if (stream.elements.size() != 1) {
            KorviFuzz::fail("a carbon copy is not written as one element", {});
        }
        const KorviElement copied(stream.elements.first());
        return serializeXmlWith(
            std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *writer) {
                XmlWriter w(writer);
                w.writeStartElement(u"message", u"jabber:client");
                w.writeStartElement(tag, ns_carbons);
                w.writeStartElement(u"forwarded", u"urn:xmpp:forward:0");
                copied.toXml(writer);
                writer->writeEndElement();
                writer->writeEndElement();
                writer->writeEndElement();
            }));
    }
    return std::nullopt;
}

KorviFuzz::WriteFunction messageWriter(Korvi::SceMode mode)
{
    return [mode](const QDomElement &element) -> std::optional<QByteArray> {
        KorviMessage message;
        message.parse(element, mode);
        return Korvi::Private::serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
            [&](QXmlStreamWriter *writer) { message.toXml(writer, mode); }));
    };
}

// Reads every event it is offered, as the PEP features do, and declines it.
class EventReader : public KorviClientExtension, public KorviPubSubEventHandler
{
public:
    bool handlePubSubEvent(const QDomElement &element, const QString &, const QString &) override
    {
        KorviPubSubEvent<KorviPubSubBaseItem> event;
        event.parse(element);
        return false;
    }
};

// A client that is never connected, with a PubSub manager, the PEP features and the MIX manager,
// which take events without state, an event handler, and the archive managers, which read stanzas themselves
// rather than through an element class.
KorviClient &fuzzClient()
{
    static auto *client = [] {
        auto *client = new KorviClient(KorviClient::NoManagers);
        client->configuration().setJid(u"fuzz@example.org/fuzz"_s);
        client->addExtension(new KorviPubSubManager);
        client->addExtension(new KorviUserLocationManager);
        client->addExtension(new KorviUserTuneManager);
        client->addExtension(new KorviMixManager);
        client->addExtension(new EventReader);
        client->addExtension(new KorviMamManager);
        client->addExtension(new KorviArchiveManager);
        client->addExtension(new KorviJingleMessageInitiationManager);
        client->addExtension(new KorviCallInviteManager);
        client->addExtension(new KorviTransferManager);
        auto *muc = new KorviMucManager;
        client->addExtension(muc);
        muc->addRoom(u"lab@conference.localhost"_s)->setNickName(u"alice"_s);
        return client;
    }();
    return *client;
}

// The MUC manager of a client that is not connected, with its two rooms entered for one input
// and their sessions ended after it, so that an input leaves nothing behind.
class MucRooms
{
public:
    MucRooms()
        : d(manager())
    {
        d.joinRoom(Joining, u"alice"_s, std::nullopt, {});
        auto room = d.trackRoom(Joined);
        room->state = Korvi::Private::MucRoomData::Joined;
        room->joined = true;
        room->nickname = u"alice"_s;
    }
    ~MucRooms()
    {
        d.endSession(Joining);
        d.endSession(Joined);
        d.pruneEndedRooms();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    KorviMucManagerV2Private &d;

private:
    static inline const QString Joining = u"room1@conference.localhost"_s;
    static inline const QString Joined = u"joined@conference.localhost"_s;

    static KorviMucManagerV2Private &manager()
    {
        static auto *manager = [] {
            auto *client = new KorviClient(KorviClient::NoManagers);
            client->configuration().setJid(u"alice@localhost/korvi"_s);
            client->addExtension(new KorviDiscoveryManager);
            auto *manager = new KorviMucManagerV2;
            client->addExtension(manager);
            return KorviMucManagerV2Private::get(manager);
        }();
        return *manager;
    }
};

void offerToMucManager(KorviMucManagerV2Private &manager, const QDomElement &element)
{
    if (element.localName() == u"presence") {
        KorviPresence presence;
        presence.parse(element);
        Q_EMIT manager.q->client()->presenceReceived(presence);
    } else if (element.localName() == u"message") {
        KorviMessage message;
        message.parse(element, Korvi::AllParts);
        manager.q->handleMessage(message);
    }
}

void offerToManagers(const QDomElement &element)
{
    for (auto *extension : fuzzClient().extensions()) {
        extension->handleStanza(element);
    }
}

// The signal-based MUC room "lab@conference.localhost" (joined as "alice" when the input holds
// its own presence) follows the presences and messages of the input as the client reports them;
// the connection ends after each input, which must leave it empty and not joined.
void offerToMucRoom(const QList<QDomElement> &elements)
{
    auto &client = fuzzClient();
    auto *room = client.findExtension<KorviMucManager>()->rooms().constFirst();
    for (const auto &element : elements) {
        if (element.localName() == u"presence") {
            KorviPresence presence;
            presence.parse(element);
            Q_EMIT client.presenceReceived(presence);
        } else if (element.localName() == u"message") {
            KorviMessage message;
            message.parse(element);
            Q_EMIT client.messageReceived(message);
        }
    }
    if (room->isJoined() && !room->participants().contains(room->jid() + u'/' + room->nickName())) {
        KorviFuzz::fail("a joined room without its own occupant");
    }
    Q_EMIT client.disconnected();
    if (room->isJoined() || !room->participants().isEmpty() || room->allowedActions() != KorviMucRoom::NoAction) {
        KorviFuzz::fail("a room that is not empty after the connection ended");
    }
    room->setNickName(u"alice"_s);
}

// Calls announced by message: sessions and invitations from any sender stay within their bounds.
void offerToCallManagers(const QDomElement &element)
{
    KorviMessage message;
    message.parse(element);
    auto *jmi = fuzzClient().findExtension<KorviJingleMessageInitiationManager>();
    auto *invites = fuzzClient().findExtension<KorviCallInviteManager>();
    jmi->handleMessage(message);
    invites->handleMessage(message);
    if (jmi->jmis().size() > 256 || invites->callInvites().size() > 256) {
        KorviFuzz::fail("a call manager keeps more than 256 calls");
    }
}

// Jingle requests from any sender reach a call manager's dispatch; the manager goes after each
// input, and with it every call it began to set up.
void offerToCallManager(const QDomElement &element)
{
    auto &client = fuzzClient();
    auto *manager = new KorviCallManager;
    client.addExtension(manager);
    manager->handleStanza(element);
    if (KorviCallManagerPrivate::get(manager)->calls.size()
        > KorviCallManagerPrivate::MaxPendingIncomingCalls) {
        KorviFuzz::fail("the call manager set up more calls than its bound");
    }
    // Removing deletes it.
    client.removeExtension(manager);
}

void checkIq(const QDomElement &element)
{
    checkRoundTrip("iq", element, iqWriter<KorviIq>());
    if (KorviBindIq::isBindIq(element)) {
        checkRoundTrip("bind iq", element, iqWriter<KorviBindIq>());
    }
    if (KorviSessionIq::isSessionIq(element)) {
        checkRoundTrip("session iq", element, iqWriter<KorviSessionIq>());
    }
    if (KorviNonSASLAuthIq::isNonSASLAuthIq(element)) {
        checkRoundTrip("non-SASL authentication iq", element, iqWriter<KorviNonSASLAuthIq>());
    }
    if (KorviBitsOfBinaryIq::isBitsOfBinaryIq(element)) {
        checkRoundTrip("bits of binary iq", element, iqWriter<KorviBitsOfBinaryIq>());
    }
    if (KorviJingleIq::isJingleIq(element)) {
        checkRoundTrip("jingle iq", element, iqWriter<KorviJingleIq>());
    }
    if (KorviMucAdminIq::isMucAdminIq(element)) {
        checkRoundTrip("muc admin iq", element, iqWriter<KorviMucAdminIq>());
    }
    if (KorviMucOwnerIq::isMucOwnerIq(element)) {
        checkRoundTrip("muc owner iq", element, iqWriter<KorviMucOwnerIq>());
    }
    // The answers that the task-based room API reads.
    Korvi::Private::readIqResponse<Korvi::Private::MucAdminQuery>(element);
    Korvi::Private::readIqResponse<Korvi::Private::MucOwnerQuery>(element);
    Korvi::Private::readIqResponse<Korvi::Private::MucRegisterQuery>(element);
    Korvi::Private::readIqResponse<Korvi::Private::MucUniqueQuery>(element);
    if (KorviPubSubIq::isPubSubIq(element)) {
        checkRoundTrip("pubsub iq", element, iqWriter<KorviPubSubIq>());
    }
    if (Korvi::Private::PubSubIqBase::isPubSubIq(element)) {
        checkRoundTrip("pubsub query iq", element, iqWriter<Korvi::Private::PubSubIq<>>());
    }
    if (KorviMixIq::isMixIq(element)) {
        checkRoundTrip("mix iq", element, iqWriter<KorviMixIq>());
        // A recognised IQ names an action, and is written with it.
        KorviMixIq iq;
        iq.parse(element);
        if (iq.actionType() == KorviMixIq::None) {
            KorviFuzz::fail("a MIX IQ without a known action is recognised",
                            KorviFuzz::canonical(element));
        }
    }
    if (KorviMixInvitationRequestIq::isMixInvitationRequestIq(element)) {
        checkRoundTrip("mix invitation request iq", element,
                       iqWriter<KorviMixInvitationRequestIq>());
    }
    if (KorviMixInvitationResponseIq::isMixInvitationResponseIq(element)) {
        checkRoundTrip("mix invitation response iq", element,
                       iqWriter<KorviMixInvitationResponseIq>());
    }
    if (KorviMixSubscriptionUpdateIq::isMixSubscriptionUpdateIq(element)) {
        checkRoundTrip("mix subscription update iq", element,
                       iqWriter<KorviMixSubscriptionUpdateIq>());
    }
    if (KorviPingIq::isPingIq(element)) {
        checkRoundTrip("ping iq", element, iqWriter<KorviPingIq>());
    }
    if (KorviDiscoveryIq::isDiscoveryIq(element)) {
        checkRoundTrip("discovery iq", element, iqWriter<KorviDiscoveryIq>());
    }
    if (KorviRosterIq::isRosterIq(element)) {
        checkRoundTrip("roster iq", element, iqWriter<KorviRosterIq>());
    }
    if (KorviRegisterIq::isRegisterIq(element)) {
        checkRoundTrip("register iq", element, iqWriter<KorviRegisterIq>());
    }
    if (KorviVCardIq::isVCard(element)) {
        checkRoundTrip("vcard iq", element, iqWriter<KorviVCardIq>());
    }
    if (KorviEntityTimeIq::isEntityTimeIq(element)) {
        checkRoundTrip("entity time iq", element, iqWriter<KorviEntityTimeIq>());
    }
    if (KorviVersionIq::isVersionIq(element)) {
        checkRoundTrip("version iq", element, iqWriter<KorviVersionIq>());
    }
    if (KorviExternalServiceDiscoveryIq::isExternalServiceDiscoveryIq(element)) {
        checkRoundTrip("external service discovery iq", element,
                       iqWriter<KorviExternalServiceDiscoveryIq>());
    }
    if (KorviByteStreamIq::isByteStreamIq(element)) {
        checkRoundTrip("bytestream iq", element, iqWriter<KorviByteStreamIq>());
    }
    if (KorviIbbOpenIq::isIbbOpenIq(element)) {
        checkRoundTrip("ibb open iq", element, iqWriter<KorviIbbOpenIq>());
    }
    if (KorviIbbCloseIq::isIbbCloseIq(element)) {
        checkRoundTrip("ibb close iq", element, iqWriter<KorviIbbCloseIq>());
    }
    if (KorviIbbDataIq::isIbbDataIq(element)) {
        checkRoundTrip("ibb data iq", element, iqWriter<KorviIbbDataIq>());
    }
    if (KorviStreamInitiationIq::isStreamInitiationIq(element)) {
        checkRoundTrip("stream initiation iq", element, iqWriter<KorviStreamInitiationIq>());
        KorviStreamInitiationIq iq;
        iq.parse(element);
        const auto name = iq.fileInfo().name();
        if (name.contains(u'/') || name.contains(u'\\') || name == u"." || name == u"..") {
            KorviFuzz::fail("an offered file name that is not one path component", name);
        }
    }
    if (KorviHttpUploadRequestIq::isHttpUploadRequestIq(element)) {
        checkRoundTrip("http upload request iq", element, iqWriter<KorviHttpUploadRequestIq>());
    }
    if (KorviHttpUploadSlotIq::isHttpUploadSlotIq(element)) {
        checkRoundTrip("http upload slot iq", element, iqWriter<KorviHttpUploadSlotIq>());
        // Header values go into HTTP requests as they are: none may break a line.
        KorviHttpUploadSlotIq slot;
        slot.parse(element);
        const auto headers = slot.putHeaders();
        for (const auto &value : headers) {
            if (std::any_of(value.cbegin(), value.cend(),
                            [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; })) {
                KorviFuzz::fail("a slot header value holds a control character", value);
            }
        }
    }
    if (KorviPushEnableIq::isPushEnableIq(element)) {
        checkRoundTrip("push enable iq", element, iqWriter<KorviPushEnableIq>());
    }
    if (KorviRpcInvokeIq::isRpcInvokeIq(element)) {
        checkRoundTrip("rpc invoke iq", element, iqWriter<KorviRpcInvokeIq>());
    }
    if (KorviRpcResponseIq::isRpcResponseIq(element)) {
        checkRoundTrip("rpc response iq", element, iqWriter<KorviRpcResponseIq>());
    }
    if (KorviPrivateStorageIq::isPrivateStorageIq(element)) {
        checkRoundTrip("private storage iq", element, iqWriter<KorviPrivateStorageIq>());
    }
    if (KorviRpcErrorIq::isRpcErrorIq(element)) {
        checkRoundTrip("rpc error iq", element, iqWriter<KorviRpcErrorIq>());
    }
    if (KorviMamQueryIq::isMamQueryIq(element)) {
        checkRoundTrip("mam query iq", element, iqWriter<KorviMamQueryIq>());
    }
    if (KorviMamResultIq::isMamResultIq(element)) {
        checkRoundTrip("mam result iq", element, iqWriter<KorviMamResultIq>());
    }
    if (KorviArchiveChatIq::isArchiveChatIq(element)) {
        checkRoundTrip("archive chat iq", element, iqWriter<KorviArchiveChatIq>());
    }
    if (KorviArchiveListIq::isArchiveListIq(element)) {
        checkRoundTrip("archive list iq", element, iqWriter<KorviArchiveListIq>());
    }
    if (KorviArchiveRemoveIq::isArchiveRemoveIq(element)) {
        checkRoundTrip("archive remove iq", element, iqWriter<KorviArchiveRemoveIq>());
    }
    if (KorviArchiveRetrieveIq::isArchiveRetrieveIq(element)) {
        checkRoundTrip("archive retrieve iq", element, iqWriter<KorviArchiveRetrieveIq>());
    }
    if (KorviArchivePrefIq::isArchivePrefIq(element)) {
        checkRoundTrip("archive pref iq", element, iqWriter<KorviArchivePrefIq>());
    }
    if (KorviOmemoIq::isOmemoIq(element)) {
        checkRoundTrip("omemo iq", element, iqWriter<KorviOmemoIq>());
    }
}

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    QList<QDomElement> stanzas;
    for (const auto &element : stream.elements.mid(0, MaximumStanzas)) {
        if (element.namespaceURI() == u"jabber:client") {
            stanzas.append(element);
        }
    }
    offerToMucRoom(stanzas);
    MucRooms rooms;
    for (const auto &element : stream.elements.mid(0, MaximumStanzas)) {
        if (element.namespaceURI() != u"jabber:client") {
            continue;
        }
        offerToMucManager(rooms.d, element);
        const auto name = element.localName();
        if (name == u"message") {
            checkRoundTrip("message", element, messageWriter(Korvi::AllParts));
            checkRoundTrip("message (public part)", element, messageWriter(Korvi::PublicPart));
            checkRoundTrip("message (sensitive part)", element,
                           messageWriter(Korvi::SensitivePart));
            checkRoundTrip("carbon copy", element, writeCarbonCopy);
            offerToManagers(element);
            offerToCallManagers(element);
        } else if (name == u"presence") {
            checkRoundTrip("presence", element, [](const QDomElement &e) {
                KorviPresence presence;
                presence.parse(e);
                return writeStanza(presence);
            });
        } else if (name == u"iq") {
            checkIq(element);
            offerToManagers(element);
            offerToCallManager(element);
        }
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
