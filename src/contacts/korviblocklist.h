// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <variant>

// The addresses the account blocks (XEP-0191), as the server keeps them, and how they apply to
// one JID: an entry blocks exactly the address it names, a bare JID or domain entry also the
// addresses below it.
class KORVICORE_EXPORT KorviBlocklist
{
public:
    // Not blocked at all.
    struct NoBlock
    { };
    // Not the JID itself, but some addresses below it (resources of a bare JID, accounts of a
    // domain) are blocked by `relatedEntries`.
    struct PartialBlock
    {
        QList<QString> relatedEntries;
    };
    // The JID is blocked by `directEntries`; `relatedEntries` as for PartialBlock.
    struct FullBlock
    {
        QList<QString> directEntries;
        QList<QString> relatedEntries;
    };
    using BlockingState = std::variant<NoBlock, PartialBlock, FullBlock>;

    KorviBlocklist();
    explicit KorviBlocklist(QList<QString> entries);
    KorviBlocklist(const KorviBlocklist &);
    KorviBlocklist(KorviBlocklist &&) noexcept;
    ~KorviBlocklist();
    KorviBlocklist &operator=(const KorviBlocklist &);
    KorviBlocklist &operator=(KorviBlocklist &&) noexcept;

    // The entries in the order they were received.
    QList<QString> entries() const;
    // An entry equals `jid` exactly (case-sensitive).
    bool containsEntry(QStringView jid) const;
    // Which entries block `jid` itself and which only addresses related to it.
    BlockingState blockingState(const QString &jid) const;

private:
    QList<QString> m_entries;
};
