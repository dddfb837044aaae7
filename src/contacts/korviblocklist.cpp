// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviblocklist.h"

#include "korviutils.h"

#include <algorithm>

// Holds the blocked addresses as plain strings and works out how far a given address is blocked.
// blockingState() splits the address into its parts and collects two groups of entries: those that
// cover the address itself and those that concern only addresses below it. The first group decides
// for a full block, the second alone for a partial one.
KorviBlocklist::KorviBlocklist() = default;
KorviBlocklist::KorviBlocklist(QList<QString> entries)
    : m_entries(std::move(entries))
{
}
KorviBlocklist::KorviBlocklist(const KorviBlocklist &) = default;
KorviBlocklist::KorviBlocklist(KorviBlocklist &&) noexcept = default;
KorviBlocklist::~KorviBlocklist() = default;
KorviBlocklist &KorviBlocklist::operator=(const KorviBlocklist &) = default;
KorviBlocklist &KorviBlocklist::operator=(KorviBlocklist &&) noexcept = default;

QList<QString> KorviBlocklist::entries() const
{
    return m_entries;
}

// Compares whole strings with regard to case; nothing is normalised, so another spelling of the
// same address is not found.
bool KorviBlocklist::containsEntry(QStringView jid) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(),
                       [jid](const QString &entry) { return entry == jid; });
}

KorviBlocklist::BlockingState KorviBlocklist::blockingState(const QString &jid) const
{
    const auto user = KorviUtils::jidToUser(jid);
    const auto domain = KorviUtils::jidToDomain(jid);
    const auto resource = KorviUtils::jidToResource(jid);

    QList<QString> direct;
    QList<QString> related;
    const auto addIfListed = [&](const QString &text) {
        if (containsEntry(text)) {
            direct.append(text);
        }
    };
    const auto addRelated = [&](auto &&matches) {
        std::copy_if(m_entries.cbegin(), m_entries.cend(), std::back_inserter(related), matches);
    };

    addIfListed(jid);
    if (!user.isEmpty() && !resource.isEmpty()) {
        addIfListed(user + u'@' + domain);
        addIfListed(domain);
        addIfListed(domain + u'/' + resource);
    } else if (!user.isEmpty()) {
        addIfListed(domain);
        const auto resourcesOf = jid + u'/';
        addRelated([&](const QString &entry) { return entry.startsWith(resourcesOf); });
        // "domain/" with nothing after it names no address but reads as one below the domain.
        const auto domainSlash = domain + u'/';
        if (containsEntry(domainSlash)) {
            related.append(domainSlash);
        }
    } else if (resource.isEmpty()) {
        const auto atDomain = u'@' + domain;
        const auto domainSlash = domain + u'/';
        addRelated([&](const QString &entry) {
            return entry.contains(atDomain) || entry.contains(domainSlash);
        });
    } else {
        addIfListed(domain);
        const auto atDomain = u'@' + domain;
        addRelated([&](const QString &entry) { return entry.contains(atDomain); });
    }

    // One covering entry is enough for a full block; the related entries are passed along with it.
    if (!direct.isEmpty()) {
        return FullBlock {direct, related};
    }
    if (!related.isEmpty()) {
        return PartialBlock {related};
    }
    return NoBlock {};
}
