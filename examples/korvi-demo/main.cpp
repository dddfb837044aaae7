// SPDX-License-Identifier: LGPL-2.1-or-later
// A small tour of what Korvi can do so far: split JIDs, make ids, write and read a stanza error and
// a chat message, read an xmpp: URI, and run an asynchronous task on the event loop. Needs no
// network.
#include "korvierror.h"
#include "korviglobal.h"
#include "korvimessage.h"
#include "korvistanza.h"
#include "korvitask.h"
#include "korviuri.h"
#include "korviutils.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QTextStream>
#include <QTimer>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

QTextStream out(stdout);

// An operation that answers later, on the event loop, as a request to a server would.
KorviTask<std::variant<QString, KorviError>> lookUpNickname(QObject *context, const QString &jid)
{
    KorviPromise<std::variant<QString, KorviError>> promise;
    auto task = promise.task();
    QTimer::singleShot(10, context, [promise = std::move(promise), jid]() mutable {
        if (KorviUtils::jidToUser(jid).isEmpty()) {
            promise.finish(KorviError {
                u"No such user"_s,
                KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound),
            });
        } else {
            promise.finish(KorviUtils::jidToUser(jid).toUpper());
        }
    });
    return task;
}

// A coroutine awaiting two such operations, bound to `context`.
KorviTask<void> tour(QObject *context)
{
    for (const auto &jid : {u"alice@example.org/phone"_s, u"example.org"_s}) {
        const auto result = co_await lookUpNickname(context, jid).withContext(context);
        if (const auto *nickname = std::get_if<QString>(&result)) {
            out << "  nickname of " << jid << ": " << *nickname << Qt::endl;
        } else {
            const auto &error = std::get<KorviError>(result);
            out << "  " << jid << ": " << error.description
                << (error.isStanzaError() ? " (a stanza error)" : "") << Qt::endl;
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    out << "Korvi " << KORVI_VERSION_MAJOR << '.' << KORVI_VERSION_MINOR << '.'
        << KORVI_VERSION_PATCH << Qt::endl;

    const auto jid = u"juliet@capulet.example/balcony@night"_s;
    out << "\nJID " << jid << "\n  user: " << KorviUtils::jidToUser(jid)
        << "\n  domain: " << KorviUtils::jidToDomain(jid)
        << "\n  resource: " << KorviUtils::jidToResource(jid)
        << "\n  bare JID: " << KorviUtils::jidToBareJid(jid) << Qt::endl;

    out << "\nIds: " << Korvi::generateSequentialStanzaId() << ", "
        << Korvi::generateSequentialStanzaId() << ", " << KorviUtils::generateStanzaHash(12) << ", "
        << KorviUtils::generateStanzaUuid() << Qt::endl;
    out << "CRC-32 of \"123456789\": 0x" << Qt::hex << KorviUtils::generateCrc32("123456789")
        << Qt::dec << Qt::endl;

    KorviStanza::Error error(KorviStanza::Error::Modify, KorviStanza::Error::NotAcceptable,
                             u"File too large"_s);
    error.setMaxFileSize(10 * 1024 * 1024);
    QByteArray xml;
    {
        QXmlStreamWriter writer(&xml);
        error.toXml(&writer);
    }
    out << "\nA stanza error on the wire:\n  " << QString::fromUtf8(xml) << Qt::endl;
    QDomDocument document;
    document.setContent(xml, true);
    KorviStanza::Error parsed;
    parsed.parse(document.documentElement());
    out << "  read back: text \"" << parsed.text() << "\", largest file " << parsed.maxFileSize()
        << " bytes" << Qt::endl;

    KorviMessage message(u"juliet@capulet.example/balcony"_s, u"romeo@montague.example"_s,
                         u"Art thou not Romeo, and a Montague?"_s);
    message.setType(KorviMessage::Chat);
    message.setOriginId(KorviUtils::generateStanzaUuid());
    message.setReceiptRequested(true);
    message.setMarkable(true);
    message.setState(KorviMessage::Active);
    QByteArray messageXml;
    {
        QXmlStreamWriter writer(&messageXml);
        message.toXml(&writer);
    }
    out << "\nA chat message on the wire:\n  " << QString::fromUtf8(messageXml) << Qt::endl;
    QDomDocument messageDocument;
    messageDocument.setContent(messageXml, true);
    KorviMessage received;
    received.parse(messageDocument.documentElement());
    out << "  read back: body \"" << received.body() << "\", receipt requested "
        << (received.isReceiptRequested() ? "yes" : "no") << ", markable "
        << (received.isMarkable() ? "yes" : "no") << Qt::endl;

    const auto uri = u"xmpp:romeo@montague.example?message;body=Wherefore%20art%20thou"_s;
    const auto uriResult = KorviUri::fromString(uri);
    if (const auto *parsedUri = std::get_if<KorviUri>(&uriResult)) {
        out << "\nURI " << uri << "\n  JID: " << parsedUri->jid();
        const std::any query = parsedUri->query();
        if (const auto *message = std::any_cast<Korvi::Uri::Message>(&query)) {
            out << "\n  message body: " << message->body;
        }
        out << Qt::endl;
    }

    out << "\nTasks on the event loop:" << Qt::endl;
    auto done = [](QObject *context) -> KorviTask<void> {
        co_await tour(context);
        QCoreApplication::quit();
    }(&app);
    return app.exec();
}
