#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Messages per second between two slixmpp clients through one server, for comparison with
Korvi's clients in bench_client.

A sender and a receiver log in over STARTTLS (trusting only the given CA) with stream
management (XEP-0198, slixmpp's own plugin with its defaults). Once both stand, the sender sends
COUNT chat messages to the receiver's full JID as fast as slixmpp takes them; the receiver counts
the ones that arrive. Prints {"event": "done", "seconds": <first send to last message received>,
"cpu_seconds": <processor time of this process, both clients, in that span>, "received": <count>},
or {"event": "done", "seconds": null, ...} when not all came within the time limit.

Every body starts with MARK, and only bodies that do are counted: a message an earlier run left
on the server is not this run's.

Usage: slixmpp_throughput.py HOST PORT CA_FILE SENDER_JID SENDER_PASSWORD RECEIVER_JID
       RECEIVER_PASSWORD COUNT [MARK]
"""

import asyncio
import json
import logging
import sys
import time

import slixmpp


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file):
        super().__init__(jid, password)
        self.ca_certs = ca_file
        self.register_plugin("xep_0198")
        self.ready = asyncio.get_event_loop().create_future()
        self.add_event_handler("session_start", self.start)

    async def start(self, _event):
        self.send_presence()
        if not self.ready.done():
            self.ready.set_result(True)


async def run(host, port, ca_file, sender_jid, sender_password, receiver_jid, receiver_password,
              count, mark):
    sender = Client(sender_jid, sender_password, ca_file)
    receiver = Client(receiver_jid, receiver_password, ca_file)
    done = asyncio.get_event_loop().create_future()
    received = 0
    last = None
    last_cpu = None

    def on_message(message):
        nonlocal received, last, last_cpu
        if message["body"].startswith(mark):
            received += 1
            if received == count:
                last = time.monotonic()
                last_cpu = time.process_time()
                done.set_result(True)

    receiver.add_event_handler("message", on_message)
    for client in (sender, receiver):
        client.connect((host, port))
    await asyncio.wait_for(asyncio.gather(sender.ready, receiver.ready), 30)

    target = receiver.boundjid.full
    first = time.monotonic()
    first_cpu = time.process_time()
    for i in range(count):
        sender.send_message(mto=target, mbody="%smessage %d of the benchmark" % (mark, i), mtype="chat")
    try:
        await asyncio.wait_for(done, 300)
        seconds = last - first
        cpu_seconds = last_cpu - first_cpu
    except asyncio.TimeoutError:
        seconds = cpu_seconds = None
    print(json.dumps({"event": "done", "seconds": seconds, "cpu_seconds": cpu_seconds,
                      "received": received}), flush=True)
    for client in (sender, receiver):
        client.disconnect()
    await asyncio.gather(sender.disconnected, receiver.disconnected)


def main():
    logging.basicConfig(level=logging.ERROR)
    host, port, ca_file, sender_jid, sender_password, receiver_jid, receiver_password, count = \
        sys.argv[1:9]
    mark = sys.argv[9] if len(sys.argv) > 9 else ""
    asyncio.get_event_loop().run_until_complete(
        run(host, int(port), ca_file, sender_jid, sender_password, receiver_jid,
            receiver_password, int(count), mark))


if __name__ == "__main__":
    main()
