// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibookmarkset.h"
#include "korviiq.h"

// A request to the own server's private XML storage (XEP-0049) for the bookmark document, or its
// answer: a get fetches it (with an empty set), a set stores the set it carries.
class KORVICORE_EXPORT KorviPrivateStorageIq : public KorviIq
{
public:
    // A get IQ with a fresh id and an empty set.
    KorviPrivateStorageIq();
    ~KorviPrivateStorageIq() override;

    KorviBookmarkSet bookmarks() const { return m_bookmarks; }
    void setBookmarks(const KorviBookmarkSet &bookmarks) { m_bookmarks = bookmarks; }

    // True for an "iq" element whose first child element is "query" in "jabber:iq:private".
    static bool isPrivateStorageIq(const QDomElement &element);

    // Reads the set from the first child element of the first "query" child (in any namespace);
    // an empty set when either is missing.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes "query" in "jabber:iq:private" holding the set's "storage" element.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    KorviBookmarkSet m_bookmarks;
};
