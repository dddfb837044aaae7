// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace KorviTest {

// The publish-subscribe stanzas recorded by tests/data/pubsub/make_fixtures.py, one file each,
// with what slixmpp read from them in "slixmpp-readings.json" of the same folder.
QStringList pubSubFixtureNames();
// slixmpp's reading of every fixture in the folder, by file name.
QJsonObject pubSubFixtureReadings(const QString &directory);
// Reads the fixture with the library's classes and compares what they read with slixmpp's
// reading; fails the running test on the first difference.
void checkPubSubFixture(const QString &directory, const QString &name, const QJsonObject &reading);

} // namespace KorviTest
