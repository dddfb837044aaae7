// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QString>
#include <QStringView>

class QDomElement;
class QXmlStreamWriter;

// The request half of XEP-0059 result set management: how many items, after or before which item,
// from which index. -1 marks a number that is not set and a null string a text that is not set; an
// empty but non-null "before" asks for the last page.
class KORVICORE_EXPORT KorviResultSetQuery
{
public:
    KorviResultSetQuery();

    int index() const { return m_index; }
    void setIndex(int index) { m_index = index; }

    // The page size.
    int max() const { return m_max; }
    void setMax(int max) { m_max = max; }

    QString after() const { return m_after; }
    void setAfter(const QString &after) { m_after = after; }

    QString before() const { return m_before; }
    void setBefore(const QString &before) { m_before = before; }

    // True when no member is set; a null query writes nothing.
    bool isNull() const;

    // Reads a "set" element, or the first "set" child of the given element. Nothing changes unless
    // that element is in "http://jabber.org/protocol/rsm".
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    int m_index = -1;
    int m_max = -1;
    QString m_after;
    QString m_before;
};

// The answer half of XEP-0059 result set management: the first and last item id of the page, the
// first item's index and the total count. Unset values as in KorviResultSetQuery.
class KORVICORE_EXPORT KorviResultSetReply
{
public:
    static constexpr KorviXmlTag XmlTag = {u"set", u"http://jabber.org/protocol/rsm"};

    KorviResultSetReply();

    // The total number of items.
    int count() const { return m_count; }
    void setCount(int count) { m_count = count; }

    // The index of the first item of the page.
    int index() const { return m_index; }
    void setIndex(int index) { m_index = index; }

    QString first() const { return m_first; }
    void setFirst(const QString &first) { m_first = first; }

    QString last() const { return m_last; }
    void setLast(const QString &last) { m_last = last; }

    // True when no member is set; a null reply writes nothing.
    bool isNull() const;

    // Reads a "set" element, or the first "set" child of the given element. Nothing changes unless
    // that element is in "http://jabber.org/protocol/rsm".
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    int m_count = -1;
    int m_index = -1;
    QString m_first;
    QString m_last;
};
