// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviiq.h"
#include "korviresultset.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>

class KorviMamQueryIqPrivate;
class KorviMamResultIqPrivate;

// A query of a message archive (XEP-0313, "urn:xmpp:mam:2"): a set IQ to the archive carrying
// the filter form, the paging request and the query id that tags every result message of this
// query. KorviMamManager builds it; a new one has a fresh id, no node, no query id, a form of
// type None and no paging.
class KORVICORE_EXPORT KorviMamQueryIq : public KorviIq
{
public:
    KorviMamQueryIq();
    KorviMamQueryIq(const KorviMamQueryIq &);
    KorviMamQueryIq(KorviMamQueryIq &&) noexcept;
    ~KorviMamQueryIq() override;
    KorviMamQueryIq &operator=(const KorviMamQueryIq &);
    KorviMamQueryIq &operator=(KorviMamQueryIq &&) noexcept;

    // The filter ("with", "start", "end"); a form of type None writes nothing.
    KorviDataForm form() const;
    void setForm(const KorviDataForm &form);

    // The paging request; nothing is written when all its values are unset.
    KorviResultSetQuery resultSetQuery() const;
    void setResultSetQuery(const KorviResultSetQuery &resultSetQuery);

    // The PubSub node whose archive is queried; empty for none.
    QString node() const;
    void setNode(const QString &node);

    // The id that the archive copies into every result message of this query.
    QString queryId() const;
    void setQueryId(const QString &id);

    // True when the element's first child element is "query" in "urn:xmpp:mam:2".
    static bool isMamQueryIq(const QDomElement &element);

    // Reads the first child named "query", whatever its namespace.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMamQueryIqPrivate> d;
};

// The archive's final answer to a query: "fin" with the paging reply of the page (first and last
// archive id, total count) and whether the page is the last one.
class KORVICORE_EXPORT KorviMamResultIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"fin", u"urn:xmpp:mam:2"};

    KorviMamResultIq();
    KorviMamResultIq(const KorviMamResultIq &);
    KorviMamResultIq(KorviMamResultIq &&) noexcept;
    ~KorviMamResultIq() override;
    KorviMamResultIq &operator=(const KorviMamResultIq &);
    KorviMamResultIq &operator=(KorviMamResultIq &&) noexcept;

    KorviResultSetReply resultSetReply() const;
    void setResultSetReply(const KorviResultSetReply &resultSetReply);

    // True when the page is the last one (read only from complete="true"; written only when set).
    bool complete() const;
    void setComplete(bool complete);

    // True for an "iq" element whose first child named "fin" lies in "urn:xmpp:mam:2".
    static bool isMamResultIq(const QDomElement &element);

    // Reads the first child named "fin", whatever its namespace.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMamResultIqPrivate> d;
};
