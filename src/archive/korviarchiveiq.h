// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korviresultset.h"

#include <QDateTime>
#include <QList>
#include <QString>

class QDomElement;
class QXmlStreamWriter;

// The collections of the older server-side message archiving (XEP-0136, "urn:xmpp:archive") and
// the IQs that list, retrieve and remove them. KorviArchiveManager sends and reads them.

// One archived message: its text, when it was sent, and whether the archive's owner received it
// (true) or sent it (false).
class KORVICORE_EXPORT KorviArchiveMessage
{
public:
    KorviArchiveMessage() = default;

    QString body() const { return m_body; }
    void setBody(const QString &body) { m_body = body; }

    QDateTime date() const { return m_date; }
    void setDate(const QDateTime &date) { m_date = date; }

    bool isReceived() const { return m_received; }
    void setReceived(bool received) { m_received = received; }

private:
    QString m_body;
    QDateTime m_date;
    bool m_received = false;
};

// One collection: the conversation with one peer that began at `start`.
class KORVICORE_EXPORT KorviArchiveChat
{
public:
    KorviArchiveChat() = default;

    // The messages in collection order.
    QList<KorviArchiveMessage> messages() const { return m_messages; }
    void setMessages(const QList<KorviArchiveMessage> &messages) { m_messages = messages; }

    QDateTime start() const { return m_start; }
    void setStart(const QDateTime &start) { m_start = start; }

    QString subject() const { return m_subject; }
    void setSubject(const QString &subject) { m_subject = subject; }

    QString thread() const { return m_thread; }
    void setThread(const QString &thread) { m_thread = thread; }

    // 0 is not written.
    int version() const { return m_version; }
    void setVersion(int version) { m_version = version; }

    // The peer's address.
    QString with() const { return m_with; }
    void setWith(const QString &with) { m_with = with; }

    // Reads a "chat" element; its messages are appended to those already held, each dated by
    // the running sum of the "secs" offsets from the start.
    void parse(const QDomElement &element);
    // Writes "chat" with each message's offset in whole seconds from the previous one (the first
    // from the start), and the paging reply inside.
    void toXml(QXmlStreamWriter *writer, const KorviResultSetReply &resultSetReply = {}) const;

private:
    QList<KorviArchiveMessage> m_messages;
    QDateTime m_start;
    QString m_subject;
    QString m_thread;
    int m_version = 0;
    QString m_with;
};

// A whole collection, the answer to a retrieve request.
class KORVICORE_EXPORT KorviArchiveChatIq : public KorviIq
{
public:
    KorviArchiveChatIq() = default;

    KorviArchiveChat chat() const { return m_chat; }
    void setChat(const KorviArchiveChat &chat) { m_chat = chat; }

    KorviResultSetReply resultSetReply() const { return m_resultSetReply; }
    void setResultSetReply(const KorviResultSetReply &reply) { m_resultSetReply = reply; }

    // True when the element has a child "chat" in "urn:xmpp:archive" with a non-empty "with".
    static bool isArchiveChatIq(const QDomElement &element);

    // Reads the first child named "chat", whatever its namespace.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    KorviArchiveChat m_chat;
    KorviResultSetReply m_resultSetReply;
};

// Lists the collections with a peer in a time range (request), or the collections found
// (answer, without their messages).
class KORVICORE_EXPORT KorviArchiveListIq : public KorviIq
{
public:
    KorviArchiveListIq() = default;

    QList<KorviArchiveChat> chats() const { return m_chats; }
    void setChats(const QList<KorviArchiveChat> &chats) { m_chats = chats; }

    QString with() const { return m_with; }
    void setWith(const QString &with) { m_with = with; }

    QDateTime start() const { return m_start; }
    void setStart(const QDateTime &start) { m_start = start; }

    QDateTime end() const { return m_end; }
    void setEnd(const QDateTime &end) { m_end = end; }

    KorviResultSetQuery resultSetQuery() const { return m_resultSetQuery; }
    void setResultSetQuery(const KorviResultSetQuery &query) { m_resultSetQuery = query; }

    KorviResultSetReply resultSetReply() const { return m_resultSetReply; }
    void setResultSetReply(const KorviResultSetReply &reply) { m_resultSetReply = reply; }

    // True when the first child element is "list" in "urn:xmpp:archive".
    static bool isArchiveListIq(const QDomElement &element);

    // Reads the first child named "list", whatever its namespace; its chats replace the held ones.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_with;
    QDateTime m_start;
    QDateTime m_end;
    QList<KorviArchiveChat> m_chats;
    KorviResultSetQuery m_resultSetQuery;
    KorviResultSetReply m_resultSetReply;
};

// The archiving preferences; recognised, not modelled.
class KORVICORE_EXPORT KorviArchivePrefIq : public KorviIq
{
public:
    KorviArchivePrefIq() = default;

    // True when the first child element is "pref" in "urn:xmpp:archive".
    static bool isArchivePrefIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    // An empty "pref".
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;
};

// Removes the collections with a peer in a time range.
class KORVICORE_EXPORT KorviArchiveRemoveIq : public KorviIq
{
public:
    KorviArchiveRemoveIq() = default;

    QString with() const { return m_with; }
    void setWith(const QString &with) { m_with = with; }

    QDateTime start() const { return m_start; }
    void setStart(const QDateTime &start) { m_start = start; }

    QDateTime end() const { return m_end; }
    void setEnd(const QDateTime &end) { m_end = end; }

    // True when the first child element is "remove" in "urn:xmpp:archive".
    static bool isArchiveRemoveIq(const QDomElement &element);

    // Reads the first child named "remove", whatever its namespace.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_with;
    QDateTime m_start;
    QDateTime m_end;
};

// Asks for the messages of the collection with `with` that began at `start`.
class KORVICORE_EXPORT KorviArchiveRetrieveIq : public KorviIq
{
public:
    KorviArchiveRetrieveIq() = default;

    QString with() const { return m_with; }
    void setWith(const QString &with) { m_with = with; }

    QDateTime start() const { return m_start; }
    void setStart(const QDateTime &start) { m_start = start; }

    KorviResultSetQuery resultSetQuery() const { return m_resultSetQuery; }
    void setResultSetQuery(const KorviResultSetQuery &query) { m_resultSetQuery = query; }

    // True when the first child element is "retrieve" in "urn:xmpp:archive".
    static bool isArchiveRetrieveIq(const QDomElement &element);

    // Reads only a first child "retrieve" in "urn:xmpp:archive".
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_with;
    QDateTime m_start;
    KorviResultSetQuery m_resultSetQuery;
};
