// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviiq.h"
#include "korvimucitem.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class KorviMucAdminIqPrivate;
class KorviMucOwnerIqPrivate;

// A MUC admin query (XEP-0045 "http://jabber.org/protocol/muc#admin") of the signal-based MUC
// API: kicking and banning, and reading or changing affiliation and role lists.
class KORVICORE_EXPORT KorviMucAdminIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"http://jabber.org/protocol/muc#admin"};

    KorviMucAdminIq();
    KorviMucAdminIq(const KorviMucAdminIq &);
    KorviMucAdminIq(KorviMucAdminIq &&) noexcept;
    ~KorviMucAdminIq() override;
    KorviMucAdminIq &operator=(const KorviMucAdminIq &);
    KorviMucAdminIq &operator=(KorviMucAdminIq &&) noexcept;

    // In document order; null items are written as nothing.
    QList<KorviMucItem> items() const;
    void setItems(const QList<KorviMucItem> &items);

    // True when the IQ's first "query" child is in the admin namespace.
    static bool isMucAdminIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMucAdminIqPrivate> d;
};

// A MUC owner query (XEP-0045 "http://jabber.org/protocol/muc#owner") of the signal-based MUC
// API: the room configuration form, or a request to destroy the room.
class KORVICORE_EXPORT KorviMucOwnerIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"http://jabber.org/protocol/muc#owner"};

    KorviMucOwnerIq();
    KorviMucOwnerIq(const KorviMucOwnerIq &);
    KorviMucOwnerIq(KorviMucOwnerIq &&) noexcept;
    ~KorviMucOwnerIq() override;
    KorviMucOwnerIq &operator=(const KorviMucOwnerIq &);
    KorviMucOwnerIq &operator=(KorviMucOwnerIq &&) noexcept;

    // The configuration form; a form of type None (the default) is not written.
    KorviDataForm form() const;
    void setForm(const KorviDataForm &form);

    // The alternate venue of a destruction request. Setting it, or the reason, to any non-null
    // string (also an empty one) makes the IQ a destruction request, which carries no form.
    QString destroyJid() const;
    void setDestroyJid(const QString &destroyJid);

    QString destroyReason() const;
    void setDestroyReason(const QString &destroyReason);

    // True when the IQ's first "query" child is in the owner namespace.
    static bool isMucOwnerIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMucOwnerIqPrivate> d;
};
