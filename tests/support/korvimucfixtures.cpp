// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucfixtures.h"

#include "korvidom_p.h"
#include "korvimuc_p.h"
#include "korvipythonpeer.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

constexpr int TimeoutMs = 20'000;

} // namespace

bool hasStatusCode(const QString &xml, int code)
{
    const auto stanza = xmlToDom(xml);
    for (auto x = stanza.firstChildElement(u"x"_s); !x.isNull(); x = x.nextSiblingElement(u"x"_s)) {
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
    form.setType(KorviDataForm::Submit);
    return QString::fromUtf8(Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *writer) {
            Korvi::Private::MucOwnerQuery {form, std::nullopt}.toXml(writer);
        })));
}

bool peerConfigureRoom(PythonPeer &peer, const QString &roomJid, const KorviMucRoomConfig &config)
{
    const auto id = u"configure-"_s + QString::number(peer.events.size());
    peer.send({{u"do"_s, u"iq"_s},
               {u"to"_s, roomJid},
               {u"type"_s, u"set"_s},
               {u"id"_s, id},
               {u"payload"_s, ownerSubmitXml(config)}});
    const auto reply = peer.take(u"reply"_s, TimeoutMs,
                                 [&](const QJsonObject &event) { return event[u"id"] == id; });
    return reply[u"type"].toString() == u"result";
}

bool peerCreateRoom(PythonPeer &peer, const QString &roomJid, const QString &nick,
                    const KorviMucRoomConfig &config)
{
    const auto presence = peerJoinRoom(peer, roomJid, nick);
    return !presence.isEmpty() && presence[u"type"].toString() != u"error"
        && peerConfigureRoom(peer, roomJid, config);
}

} // namespace KorviTest
