// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucfixtures.h"

#include "korvidiscoverymanager.h"
#include "korvidom_p.h"
#include "korvimuc_p.h"
#include "korvimucmanagerv2_p.h"
#include "korvipythonpeer.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Limits each single wait. peerCreateRoom() waits twice, for the presence and for the
// configuration reply, so it can take up to 40 seconds.
constexpr int TimeoutMs = 20'000;

} // namespace

MucClient::MucClient(const ProsodyServer &server, const QString &user, const QString &resource)
    : RecordingClient(server, user, resource)
{
    client.addExtension(new KorviDiscoveryManager);
    manager = new Manager;
    client.addExtension(manager);
    d = KorviMucManagerV2Private::get(manager);
}

std::shared_ptr<Korvi::Private::MucRoomData> MucClient::enterRoom(const QString &jid,
                                                                  const QString &nickname)
{
    // Changes only the manager's registry; no presence is sent, so the server knows nothing of
    // this join. The self-ping is planned last, once the room is marked as joined and has its time
    // of last activity.
    auto room = d->trackRoom(jid);
    room->state = Korvi::Private::MucRoomData::Joined;
    room->nickname = nickname;
    room->joined = true;
    room->lastActivity = d->now();
    d->replanSelfPing();
    return room;
}

bool MucClient::received(const QString &text) const
{
    // The base class is named because this method hides its list of the same name.
    return std::any_of(RecordingClient::received.cbegin(), RecordingClient::received.cend(),
                       [&](const QString &xml) { return xml.contains(text); });
}

QStringList MucClient::sentWith(const QString &text) const
{
    QStringList found;
    // The log holds the sent stanzas among the other messages.
    for (const auto &line : log) {
        // A plain substring match, so the text has to be specific enough not to hit log lines that
        // aren't stanzas.
        if (line.contains(text)) {
            found.append(line);
        }
    }
    return found;
}

bool hasStatusCode(const QString &xml, int code)
{
    const auto stanza = xmlToDom(xml);
    for (auto x = stanza.firstChildElement(u"x"_s); !x.isNull(); x = x.nextSiblingElement(u"x"_s)) {
        // A stanza can carry several "x" elements of different namespaces, and one of them several
        // codes, so both loops go on until the code is found. A presence with 201 and 110 matches
        // either.
        if (x.namespaceURI() != Korvi::Private::MucUserNamespace) {
            continue;
        }
        for (auto status = x.firstChildElement(u"status"_s); !status.isNull();
             status = status.nextSiblingElement(u"status"_s)) {
            if (status.attribute(u"code"_s) == QString::number(code)) {
                return true;
            }
        }
    }
    return false;
}

QJsonObject peerJoinRoom(PythonPeer &peer, const QString &roomJid, const QString &nick,
                         const QString &extra)
{
    const auto occupant = roomJid + u'/' + nick;
    peer.send({{u"do"_s, u"raw"_s},
               {u"xml"_s,
                u"<presence to='%1'><x xmlns='http://jabber.org/protocol/muc'>%2</x>"
                "</presence>"_s.arg(occupant, extra)}});
    // The presences of other occupants may come first; they are skipped because their sender
    // differs. The own one is known by status 110. An error from the same address also ends the
    // wait and is returned as an event, so callers have to look at "type".
    return peer.take(u"presence"_s, TimeoutMs, [&](const QJsonObject &event) {
        if (event[u"from"].toString() != occupant) {
            return false;
        }
        const auto xml = event[u"xml"].toString();
        return event[u"type"].toString() == u"error" || hasStatusCode(xml, 110);
    });
}

QString ownerSubmitXml(const KorviMucRoomConfig &config)
{
    auto form = config.toDataForm();
    // The form has to be marked as an answer before it is written into the owner query.
    form.setType(KorviDataForm::Submit);
    return QString::fromUtf8(Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *writer) {
            Korvi::Private::MucOwnerQuery {form, std::nullopt}.toXml(writer);
        })));
}

QJsonObject peerRequest(PythonPeer &peer, const QString &to, const QString &type,
                        const QString &payload)
{
    // Shared by all peers and calls, so an id is never reused in a run. A late reply to a request
    // that timed out can't be taken for the answer to a newer one.
    static int counter = 0;
    const auto id = u"request-"_s + QString::number(++counter);
    peer.send({{u"do"_s, u"iq"_s},
               {u"to"_s, to},
               {u"type"_s, type},
               {u"id"_s, id},
               {u"payload"_s, payload}});
    return peer.take(u"reply"_s, TimeoutMs,
                     [&](const QJsonObject &event) { return event[u"id"] == id; });
}

bool peerAdmin(PythonPeer &peer, const QString &roomJid, const QString &itemAttributes)
{
    // The attributes go into the element as they are, for example "nick='bob' role='none'", so
    // they must already be valid XML. After a time-out the event is empty, its type is an empty
    // string, and the result is false.
    return peerRequest(
               peer, roomJid, u"set"_s,
               u"<query xmlns='http://jabber.org/protocol/muc#admin'><item %1/></query>"_s.arg(
                   itemAttributes))[u"type"]
               .toString()
        == u"result";
}

bool peerConfigureRoom(PythonPeer &peer, const QString &roomJid, const KorviMucRoomConfig &config)
{
    return peerRequest(peer, roomJid, u"set"_s, ownerSubmitXml(config))[u"type"].toString()
        == u"result";
}

bool peerCreateRoom(PythonPeer &peer, const QString &roomJid, const QString &nick,
                    const KorviMucRoomConfig &config)
{
    const auto presence = peerJoinRoom(peer, roomJid, nick);
    // The check for an empty event is needed: after a time-out the type is an empty string, which
    // differs from "error" and would otherwise pass as a join. The configuration is sent only
    // after a successful join.
    return !presence.isEmpty() && presence[u"type"].toString() != u"error"
        && peerConfigureRoom(peer, roomJid, config);
}

} // namespace KorviTest
