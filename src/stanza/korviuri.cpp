// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviuri.h"

#include "korvimessagetype_p.h"

#include <QUrl>
#include <QUrlQuery>

#include <array>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Uri;

class KorviUriPrivate : public QSharedData
{
public:
    QString jid;
    std::any query;
};

namespace {

constexpr QChar valueDelimiter = u'=';
constexpr QChar pairDelimiter = u';';

QUrlQuery emptyQuery()
{
    QUrlQuery query;
    query.setQueryDelimiters(valueDelimiter, pairDelimiter);
    return query;
}

QString parameter(const QUrlQuery &query, const QString &key)
{
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

template<typename T> std::any readAction(const QUrlQuery &query);

template<> std::any readAction<Command>(const QUrlQuery &query)
{
    return Command {parameter(query, u"node"_s), parameter(query, u"action"_s)};
}

template<> std::any readAction<Invite>(const QUrlQuery &query)
{
    return Invite {parameter(query, u"jid"_s), parameter(query, u"password"_s)};
}

template<> std::any readAction<Join>(const QUrlQuery &query)
{
    return Join {parameter(query, u"password"_s)};
}

template<> std::any readAction<Login>(const QUrlQuery &query)
{
    return Login {parameter(query, u"password"_s)};
}

template<> std::any readAction<Message>(const QUrlQuery &query)
{
    Message message;
    message.subject = parameter(query, u"subject"_s);
    message.body = parameter(query, u"body"_s);
    message.thread = parameter(query, u"thread"_s);
    message.id = parameter(query, u"id"_s);
    message.from = parameter(query, u"from"_s);
    // Matched exactly, like the stanza's "type" attribute.
    if (query.hasQueryItem(u"type"_s)) {
        message.type
            = Korvi::Private::enumFromString<KorviMessage::Type>(parameter(query, u"type"_s));
    }
    return message;
}

template<> std::any readAction<Roster>(const QUrlQuery &query)
{
    return Roster {parameter(query, u"name"_s), parameter(query, u"group"_s)};
}

// An empty key id names no key, and writing leaves it out: reading does the same, so that a
// written URI reads back as the same URI.
QList<QString> keyIds(const QUrlQuery &query, const QString &key)
{
    auto ids = query.allQueryItemValues(key, QUrl::FullyDecoded);
    ids.removeAll(QString());
    return ids;
}

template<> std::any readAction<TrustMessage>(const QUrlQuery &query)
{
    return TrustMessage {
        parameter(query, u"encryption"_s),
        keyIds(query, u"trust"_s),
        keyIds(query, u"distrust"_s),
    };
}

template<typename T>
requires std::is_empty_v<T> std::any readEmptyAction(const QUrlQuery &)
{
    return T {};
}

struct ActionReader
{
    QStringView key;
    std::any (*read)(const QUrlQuery &);
};

constexpr std::array actionReaders {
    ActionReader {u"command", readAction<Command>},
    ActionReader {u"invite", readAction<Invite>},
    ActionReader {u"join", readAction<Join>},
    ActionReader {u"login", readAction<Login>},
    ActionReader {u"message", readAction<Message>},
    ActionReader {u"register", readEmptyAction<Register>},
    ActionReader {u"remove", readEmptyAction<Remove>},
    ActionReader {u"roster", readAction<Roster>},
    ActionReader {u"subscribe", readEmptyAction<Subscribe>},
    ActionReader {u"trust-message", readAction<TrustMessage>},
    ActionReader {u"unregister", readEmptyAction<Unregister>},
    ActionReader {u"unsubscribe", readEmptyAction<Unsubscribe>},
};

// QUrlQuery takes "%XX" in what it is given as already encoded, so that a literal "p%41ss" would
// be written as "pAss": percent signs reach it encoded. A null value stays null (a bare key).
void addItem(QUrlQuery &query, const QString &key, const QString &value)
{
    const auto literal = [](const QString &text) {
        return text.contains(u'%') ? QString(text).replace(u"%"_s, u"%25"_s) : text;
    };
    query.addQueryItem(literal(key), literal(value));
}

// Adds the action key as a bare item (no "="), then each parameter that has a value.
void addItems(QUrlQuery &query, const QString &key,
              std::initializer_list<std::pair<QString, QString>> parameters = {})
{
    addItem(query, key, QString());
    for (const auto &[name, value] : parameters) {
        if (!value.isEmpty()) {
            addItem(query, name, value);
        }
    }
}

void addActionItems(QUrlQuery &query, const std::any &action)
{
    if (const auto *command = std::any_cast<Command>(&action)) {
        addItems(query, u"command"_s, {{u"node"_s, command->node}, {u"action"_s, command->action}});
    } else if (const auto *invite = std::any_cast<Invite>(&action)) {
        addItems(query, u"invite"_s, {{u"jid"_s, invite->jid}, {u"password"_s, invite->password}});
    } else if (const auto *join = std::any_cast<Join>(&action)) {
        addItems(query, u"join"_s, {{u"password"_s, join->password}});
    } else if (const auto *login = std::any_cast<Login>(&action)) {
        addItems(query, u"login"_s, {{u"password"_s, login->password}});
    } else if (const auto *message = std::any_cast<Message>(&action)) {
        const auto type
            = message->type ? Korvi::Private::enumToString(*message->type).toString() : QString();
        addItems(query, u"message"_s,
                 {
                     {u"from"_s, message->from},
                     {u"id"_s, message->id},
                     {u"type"_s, type},
                     {u"subject"_s, message->subject},
                     {u"body"_s, message->body},
                     {u"thread"_s, message->thread},
                 });
    } else if (std::any_cast<Unregister>(&action)) {
        addItems(query, u"unregister"_s);
    } else if (std::any_cast<Unsubscribe>(&action)) {
        addItems(query, u"unsubscribe"_s);
    } else if (std::any_cast<Register>(&action)) {
        addItems(query, u"register"_s);
    } else if (std::any_cast<Remove>(&action)) {
        addItems(query, u"remove"_s);
    } else if (const auto *roster = std::any_cast<Roster>(&action)) {
        addItems(query, u"roster"_s, {{u"name"_s, roster->name}, {u"group"_s, roster->group}});
    } else if (std::any_cast<Subscribe>(&action)) {
        addItems(query, u"subscribe"_s);
    } else if (const auto *trust = std::any_cast<TrustMessage>(&action)) {
        addItems(query, u"trust-message"_s, {{u"encryption"_s, trust->encryption}});
        for (const auto &keyId : trust->trustKeyIds) {
            if (!keyId.isEmpty()) {
                addItem(query, u"trust"_s, keyId);
            }
        }
        for (const auto &keyId : trust->distrustKeyIds) {
            if (!keyId.isEmpty()) {
                addItem(query, u"distrust"_s, keyId);
            }
        }
    } else if (const auto *custom = std::any_cast<CustomQuery>(&action)) {
        addItem(query, custom->query, QString());
        for (const auto &[key, value] : custom->parameters) {
            addItem(query, key, value);
        }
    }
}

} // namespace

KorviUri::KorviUri()
    : d(new KorviUriPrivate)
{ }

KorviUri::KorviUri(const KorviUri &) = default;
KorviUri::KorviUri(KorviUri &&) noexcept = default;
KorviUri::~KorviUri() = default;
KorviUri &KorviUri::operator=(const KorviUri &) = default;
KorviUri &KorviUri::operator=(KorviUri &&) noexcept = default;

QString KorviUri::jid() const
{
    return d->jid;
}

void KorviUri::setJid(const QString &jid)
{
    d->jid = jid;
}

std::any KorviUri::query() const
{
    return d->query;
}

void KorviUri::setQuery(std::any &&query)
{
    d->query = std::move(query);
}

std::variant<KorviUri, KorviError> KorviUri::fromString(const QString &input)
{
    const QUrl url(input, QUrl::TolerantMode);
    if (!url.isValid()) {
        return KorviError {u"Invalid URI"_s, {}};
    }
    if (url.scheme() != u"xmpp") {
        return KorviError {u"Wrong URI scheme (is '%1', must be xmpp)"_s.arg(url.scheme()), {}};
    }

    KorviUri uri;
    // The authority form ("xmpp://account/target") keeps its leading "/" in the path; the
    // account is not read. An authority without a target ("xmpp://user@host") is the only
    // address the URI names, and is taken as the JID.
    uri.d->jid = url.path(QUrl::FullyDecoded);
    if (uri.d->jid.isEmpty() && !url.host().isEmpty()) {
        const auto user = url.userName(QUrl::FullyDecoded);
        const auto host = url.host(QUrl::FullyDecoded);
        uri.d->jid = user.isEmpty() ? host : user + u'@' + host;
    }

    if (url.hasQuery()) {
        auto query = emptyQuery();
        query.setQuery(url.query(QUrl::FullyEncoded));
        // Fully decoded, as the parameters of the known actions are: a custom parameter holds the
        // text that toString() encodes again.
        const auto items = query.queryItems(QUrl::FullyDecoded);
        if (!items.isEmpty()) {
            const auto &[key, value] = items.first();
            if (!value.isEmpty()) {
                return KorviError {
                    u"Invalid URI query: got key-value pair (instead of key only) for first query "
                    u"parameter."_s,
                    {},
                };
            }

            const auto reader
                = std::ranges::find(actionReaders, QStringView(key), &ActionReader::key);
            if (reader != actionReaders.end()) {
                uri.d->query = reader->read(query);
            } else if (!key.isEmpty() || items.size() > 1) {
                uri.d->query = CustomQuery {key, items.mid(1)};
            }
            // An empty action name alone ("?=") is no query, as an empty query ("?") is: both
            // are written as none.
        }
    }
    return uri;
}

QString KorviUri::toString()
{
    QUrl url;
    url.setScheme(u"xmpp"_s);
    // A path that starts with "//" needs an authority before it, or it would read as one; QUrl
    // refuses to write it otherwise. An empty authority reads back as none.
    if (d->jid.startsWith(u"//")) {
        url.setAuthority(u""_s);
    }
    url.setPath(d->jid, QUrl::DecodedMode);

    // QUrlQuery writes a leading item that has an empty key and no value as nothing at all (an
    // empty action name, "?;a", would lose its place and "a" become the action): a placeholder
    // item goes first and is cut off with its delimiter. Reading drops an empty last item ("?a;"
    // is "a" alone), so a query that ends in one gets one more delimiter.
    auto query = emptyQuery();
    query.addQueryItem(u"_"_s, QString());
    if (d->query.has_value()) {
        addActionItems(query, d->query);
    }
    if (query.queryItems().size() > 1) {
        auto text = query.query(QUrl::FullyEncoded).mid(2);
        if (text.endsWith(pairDelimiter)) {
            text += pairDelimiter;
        }
        url.setQuery(text);
    }

    return QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
}
