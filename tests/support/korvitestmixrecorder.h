// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvimixmanager.h"

#include <QObject>
#include <QStringList>

#include <utility>

namespace KorviTest {

// Every signal a MIX manager emits, one line each ("allowed <channel> <jid>", "participant
// <channel> <id> <nick> <jid>", "participant support 2" and so on), and its warnings.
class MixSignalRecorder : public QObject
{
public:
    // Connects to the manager's signals at once, so only what is emitted after construction is
    // recorded. Lines are added in the order of emission.
    explicit MixSignalRecorder(KorviMixManager *manager)
        : m_manager(manager)
    {
        // A generic lambda, since the signals differ in their parameters. Passing the recorder as
        // context ends the connections when it is destroyed, so no slot runs on a dead recorder.
        const auto on = [this](auto signal, auto slot) {
            connect(m_manager, signal, this, slot);
        };
        on(&KorviMixManager::participantSupportChanged, [this] {
            // The value is read back from the manager while the signal is handled and written as
            // the number of its enumerator.
            add(QStringLiteral("participant support %1").arg(int(m_manager->participantSupport())));
        });
        on(&KorviMixManager::messageArchivingSupportChanged, [this] {
            add(QStringLiteral("archiving support %1")
                    .arg(int(m_manager->messageArchivingSupport())));
        });
        on(&KorviMixManager::servicesChanged, [this] {
            // Only the number of services is recorded, so a change that keeps the count gives the
            // same line again.
            add(QStringLiteral("services %1").arg(m_manager->services().size()));
        });
        on(&KorviMixManager::channelConfigurationUpdated,
           [this](const QString &channel, const KorviMixConfigItem &item) {
               // One arg() call with several strings replaces all placeholders in a single pass,
               // so a "%2" inside a channel name stays as it is.
               add(QStringLiteral("configuration %1 %2 %3")
                       .arg(channel, item.id(), item.ownerJids().join(u',')));
           });
        on(&KorviMixManager::channelInformationUpdated,
           [this](const QString &channel, const KorviMixInfoItem &item) {
               add(QStringLiteral("information %1 %2 %3").arg(channel, item.id(), item.name()));
           });
        // Makes the slot for signals with a channel and a JID: jidSignal("banned") called with "c"
        // and "a@b" records "banned c a@b". The returned lambda keeps just the pointer, so the
        // name has to be a string literal or live as long.
        const auto jidSignal = [this](const char *name) {
            return [this, name](const QString &channel, const QString &jid) {
                add(QStringLiteral("%1 %2 %3").arg(QLatin1String(name), channel, jid));
            };
        };
        // The same for signals that carry only the channel; the name's lifetime matters here as
        // well.
        const auto channelSignal = [this](const char *name) {
            return [this, name](const QString &channel) {
                add(QStringLiteral("%1 %2").arg(QLatin1String(name), channel));
            };
        };
        on(&KorviMixManager::jidAllowed, jidSignal("allowed"));
        on(&KorviMixManager::allJidsAllowed, channelSignal("all allowed"));
        on(&KorviMixManager::jidDisallowed, jidSignal("disallowed"));
        on(&KorviMixManager::allJidsDisallowed, channelSignal("all disallowed"));
        on(&KorviMixManager::jidBanned, jidSignal("banned"));
        on(&KorviMixManager::jidUnbanned, jidSignal("unbanned"));
        on(&KorviMixManager::allJidsUnbanned, channelSignal("all unbanned"));
        on(&KorviMixManager::participantReceived,
           [this](const QString &channel, const KorviMixParticipantItem &item) {
               add(QStringLiteral("participant %1 %2 %3 %4")
                       .arg(channel, item.id(), item.nick(), item.jid()));
           });
        on(&KorviMixManager::participantLeft, jidSignal("left"));
        on(&KorviMixManager::channelDeleted, channelSignal("deleted"));
        // Warnings go to their own list, so they do not disturb comparisons of the signal lines;
        // other log types are dropped.
        on(&KorviLoggable::logMessage, [this](KorviLogger::MessageType type, const QString &text) {
            if (type == KorviLogger::WarningMessage) {
                warnings.append(text);
            }
        });
    }

    // The lines since the last call.
    QStringList take() { return std::exchange(lines, {}); }

    QStringList lines;
    // Not emptied by take(), so warnings add up over the recorder's whole life.
    QStringList warnings;

private:
    void add(const QString &line) { lines.append(line); }

    // Not owned. After construction it is used only while handling the manager's own signals, so
    // the manager may be destroyed first.
    KorviMixManager *m_manager;
};

} // namespace KorviTest
