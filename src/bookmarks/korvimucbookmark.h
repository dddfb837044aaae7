// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmlelement.h"

#include <QList>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

class KorviMucBookmarkPrivate;

namespace Korvi::Private {
struct Bookmarks2Conference;
}

// One bookmarked group chat room as the PEP bookmarks (XEP-0402) store it: the room's JID, whether
// to join it automatically, a display name, the nickname and the room password.
class KORVICORE_EXPORT KorviMucBookmark
{
public:
    KorviMucBookmark();
    KorviMucBookmark(const QString &jid, const QString &name, bool autojoin, const QString &nick,
                     const QString &password);
    // The bookmark of the room `jid` stored in `conference`, whose fields are moved out.
    KorviMucBookmark(const QString &jid, Korvi::Private::Bookmarks2Conference &&conference);
    KorviMucBookmark(const KorviMucBookmark &);
    KorviMucBookmark(KorviMucBookmark &&) noexcept;
    ~KorviMucBookmark();
    KorviMucBookmark &operator=(const KorviMucBookmark &);
    KorviMucBookmark &operator=(KorviMucBookmark &&) noexcept;

    // The room's JID; also the id of the item that stores the bookmark.
    QString jid() const;
    void setJid(const QString &jid);

    // Whether the room is to be joined automatically.
    bool autojoin() const;
    void setAutojoin(bool autojoin);

    // The display name of the bookmark.
    QString name() const;
    void setName(const QString &name);

    // The nickname to use in the room.
    QString nick() const;
    void setNick(const QString &nick);

    // The room's password.
    QString password() const;
    void setPassword(const QString &password);

    // What other clients stored in the bookmark and this class does not model (the
    // "extensions" element and unknown children), in document order. It is written back when
    // the bookmark is stored again, so that changing a bookmark does not lose it.
    QList<Korvi::Xml::Element> extraElements() const;
    void setExtraElements(const QList<Korvi::Xml::Element> &elements);

private:
    QSharedDataPointer<KorviMucBookmarkPrivate> d;
};

Q_DECLARE_METATYPE(KorviMucBookmark)
