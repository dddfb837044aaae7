// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucbookmark.h"

#include "korvibookmarks2conferenceitem_p.h"

// Holds a bookmark as an implicitly shared value: copies point to one record until one of them is
// changed. Getters read through the const pointer and leave the record shared, while setters go
// through the non-const one, which first gives the object a record of its own. A move takes the
// record away, so a moved-from bookmark may only be assigned to or destroyed.
class KorviMucBookmarkPrivate : public QSharedData
{
public:
    // The constructors fill the fields by position, after an empty initializer for the QSharedData
    // base. A new or moved field must be matched in both lists; exchanging two of the strings,
    // such as name and nick, would still compile.
    QString jid;
    bool autojoin = false;
    QString name;
    QString nick;
    QString password;
    QList<Korvi::Xml::Element> extraElements;
};

KorviMucBookmark::KorviMucBookmark()
    : d(new KorviMucBookmarkPrivate)
{ }

KorviMucBookmark::KorviMucBookmark(const QString &jid, const QString &name, bool autojoin,
                                   const QString &nick, const QString &password)
    : d(new KorviMucBookmarkPrivate {{}, jid, autojoin, name, nick, password, {}})
{ }

// The room's JID comes separately because the conference payload has no field for it. The extra
// elements move along with the known fields, so a bookmark read from the server carries them until
// it is stored again.
KorviMucBookmark::KorviMucBookmark(const QString &jid,
                                   Korvi::Private::Bookmarks2Conference &&conference)
    : d(new KorviMucBookmarkPrivate {{},
                                     jid,
                                     conference.autojoin,
                                     std::move(conference.name),
                                     std::move(conference.nick),
                                     std::move(conference.password),
                                     std::move(conference.extraElements)})
{ }

// Defaulted here and not in the header, because copying or deleting the shared record needs the
// complete private class.
KorviMucBookmark::KorviMucBookmark(const KorviMucBookmark &) = default;
KorviMucBookmark::KorviMucBookmark(KorviMucBookmark &&) noexcept = default;
KorviMucBookmark::~KorviMucBookmark() = default;
KorviMucBookmark &KorviMucBookmark::operator=(const KorviMucBookmark &) = default;
KorviMucBookmark &KorviMucBookmark::operator=(KorviMucBookmark &&) noexcept = default;

QString KorviMucBookmark::jid() const
{
    return d->jid;
}

void KorviMucBookmark::setJid(const QString &jid)
{
    // If another bookmark shares the record, this access copies it first, and the other one keeps
    // its old JID.
    d->jid = jid;
}

bool KorviMucBookmark::autojoin() const
{
    return d->autojoin;
}

void KorviMucBookmark::setAutojoin(bool autojoin)
{
    d->autojoin = autojoin;
}

QString KorviMucBookmark::name() const
{
    return d->name;
}

void KorviMucBookmark::setName(const QString &name)
{
    d->name = name;
}

QString KorviMucBookmark::nick() const
{
    return d->nick;
}

void KorviMucBookmark::setNick(const QString &nick)
{
    d->nick = nick;
}

QString KorviMucBookmark::password() const
{
    return d->password;
}

void KorviMucBookmark::setPassword(const QString &password)
{
    d->password = password;
}

QList<Korvi::Xml::Element> KorviMucBookmark::extraElements() const
{
    return d->extraElements;
}

void KorviMucBookmark::setExtraElements(const QList<Korvi::Xml::Element> &elements)
{
    // Replaces the whole list. To add one element, take extraElements(), append to it and set the
    // result, or the elements of other clients are dropped.
    d->extraElements = elements;
}
