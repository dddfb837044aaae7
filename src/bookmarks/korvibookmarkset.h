// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvielement.h"
#include "korviglobal.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

class QDomElement;
class QXmlStreamWriter;

// A group chat room the user keeps a bookmark of, in the private XML storage format
// (XEP-0048). What the class does not know of a stored bookmark (its password, other clients'
// extensions) is kept and written back unchanged.
class KORVICORE_EXPORT KorviBookmarkConference
{
public:
    KorviBookmarkConference();

    // Join the room automatically.
    bool autoJoin() const { return m_autoJoin; }
    void setAutoJoin(bool autoJoin) { m_autoJoin = autoJoin; }

    // The JID of the room.
    QString jid() const { return m_jid; }
    void setJid(const QString &jid) { m_jid = jid; }

    // The display name.
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    // The nickname to use in the room.
    QString nickName() const { return m_nickName; }
    void setNickName(const QString &nickName) { m_nickName = nickName; }

    // Reads a "conference" element; always gives a value, missing parts read as empty.
    static std::optional<KorviBookmarkConference> fromDom(const QDomElement &element);
    // Writes one "conference" element in the namespace in scope.
    void toXml(QXmlStreamWriter *writer) const;

private:
    bool m_autoJoin = false;
    QString m_jid;
    QString m_name;
    QString m_nickName;
    // Child elements other than the nickname, in document order.
    QList<KorviElement> m_otherChildren;
};

// A web page the user keeps a bookmark of (XEP-0048).
class KORVICORE_EXPORT KorviBookmarkUrl
{
public:
    KorviBookmarkUrl();

    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url) { m_url = url; }

    // Reads a "url" element; always gives a value, missing parts read as empty.
    static std::optional<KorviBookmarkUrl> fromDom(const QDomElement &element);
    // Writes one "url" element in the namespace in scope.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QString m_name;
    QUrl m_url;
};

// The user's bookmarks as one document of the private XML storage: the "storage" element in
// "storage:bookmarks" with its rooms and web pages.
class KORVICORE_EXPORT KorviBookmarkSet
{
public:
    KorviBookmarkSet();

    QList<KorviBookmarkConference> conferences() const { return m_conferences; }
    void setConferences(const QList<KorviBookmarkConference> &conferences)
    {
        m_conferences = conferences;
    }

    QList<KorviBookmarkUrl> urls() const { return m_urls; }
    void setUrls(const QList<KorviBookmarkUrl> &urls) { m_urls = urls; }

    // True for "storage" in "storage:bookmarks".
    static bool isBookmarkSet(const QDomElement &element);
    // Replaces both lists with the "conference" and "url" children in "storage:bookmarks" of the
    // element, whatever its own name; other children are ignored.
    void parse(const QDomElement &element);
    // Writes the "storage" element: the rooms, then the web pages.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QList<KorviBookmarkConference> m_conferences;
    QList<KorviBookmarkUrl> m_urls;
};
