// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestclient.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvitestwait.h"

namespace KorviTest {

bool connectClient(KorviClient &client, const KorviConfiguration &configuration, int timeoutMs,
                   QStringList *errors)
{
    bool connected = false;
    QStringList reported;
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

} // namespace KorviTest
