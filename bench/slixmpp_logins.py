#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Logs in to the server N times in a row with slixmpp (STARTTLS, SCRAM-SHA-1 as offered) and
# prints {"seconds": total, "cpu_seconds": processor time} for the logins, from connecting to the
# session start.
# Usage: /usr/bin/python3 slixmpp_logins.py HOST PORT CA_FILE N
import asyncio
import json
import ssl
import sys
import time

import slixmpp

host, port, ca_file, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


async def one_login():
    client = slixmpp.ClientXMPP('alice@localhost/bench', 'secret-alice')
    client.ssl_context = ssl.create_default_context(cafile=ca_file)
    started = asyncio.get_running_loop().create_future()
    client.add_event_handler('session_start', lambda _: started.set_result(True))
    client.add_event_handler('failed_auth', lambda _: started.set_exception(RuntimeError('auth')))
    client.connect((host, port))
    await asyncio.wait_for(started, 20)
    client.disconnect()
    await client.disconnected


async def main():
    total = 0.0
    cpu = 0.0
    for _ in range(count):
        begin = time.perf_counter()
        cpu_begin = time.process_time()
        await one_login()
        total += time.perf_counter() - begin
        cpu += time.process_time() - cpu_begin
    print(json.dumps({'seconds': total, 'cpu_seconds': cpu}))

asyncio.run(main())
