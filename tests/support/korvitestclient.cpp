// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestclient.h"

#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korvistreammanagement_p.h"
#include "korvitestwait.h"

#include <QTest>

namespace KorviTest {

// Helpers that bring a KorviClient into the state a test needs, either by a real connection or by
// setting its stream's state directly. connectClient() waits on the client's signals, while the
// others touch no network and reach into the objects behind client.stream().
bool connectClient(KorviClient &client, const KorviConfiguration &configuration, int timeoutMs,
                   QStringList *errors)
{
    bool connected = false;
    QStringList reported;
    // Declared after the locals the lambdas capture by reference, so it is destroyed first and
    // ends both connections before those locals go.
    QObject context;
    QObject::connect(&client, &KorviClient::connected, &context, [&] { connected = true; });
    QObject::connect(&client, &KorviClient::errorOccurred, &context,
                     [&](const KorviError &error) { reported.append(error.description); });
    client.connectToServer(configuration);
    (void)waitUntil([&] { return connected || !reported.isEmpty(); }, timeoutMs);
    if (errors) {
        errors->append(reported);
    }
    return connected;
}

void writeWithoutSession(KorviClient &client)
{
    client.stream()->streamAckManager().setSessionOpen(true);
}

void addSessionStartRows()
{
    QTest::addColumn<bool>("smEnabled");
    QTest::addColumn<bool>("smResumed");
    QTest::addColumn<bool>("newSession");
    QTest::newRow("without stream management") << false << false << true;
    QTest::newRow("stream management on a new stream") << true << false << true;
    QTest::newRow("resumed stream") << true << true << false;
}

void setStreamManagement(KorviClient &client, bool enabled, bool resumed)
{
    // Taken by reference so that the assignments change the client's own manager.
    auto &streamManagement = client.stream()->c2sStreamManager();
    streamManagement.enabled = enabled;
    streamManagement.resumed = resumed;
}

} // namespace KorviTest
