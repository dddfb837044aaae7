#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Bytes to typed stanzas: Korvi beside slixmpp over the same stream.

bench_session writes its session (the recorded stanzas of tests/data in the proportions of a
client's session, 32 MiB) to a file; then, in interleaved rounds, bench_session parses it into
typed stanzas (--typed-pass) and slixmpp reads the same bytes in the same 1500-byte chunks through
its own stream reader (XMLStream.data_received) and builds each stanza object, as it does before
running handlers: once with the plugins of the payloads that Korvi types (chat states, receipts,
markers, stanza ids, delays, MUC, reactions, ...), which is the like-for-like pass, and once with
none (the stanza classes of ClientXMPP alone, payloads left as plain XML). Every pass runs in a
process of its own, so that plugins registered for one do not reach the other, and is timed in
processor time, which waiting on a busy machine does not count. The medians in stanzas/s and
Korvi / slixmpp for both are printed.

Usage: slixmpp_session.py [BENCH_SESSION] [ROUNDS]
BENCH_SESSION defaults to build-bench/bench/bench_session of this source tree; ROUNDS to 5.

With --muc-join it replays the join of a large room instead: bench_muc writes the stream that a
room of 500, then 5000 occupants sends (the occupants' presences, the own one, 1000 history
messages, the subject); in interleaved rounds Korvi's joinRoom (bench_muc --join-pass) and
slixmpp's xep_0045 plugin (join_muc_wait, with every handler of the plugin) join it from the
bytes on, each in a process of its own; the medians of the processor time, the occupants per
second, Korvi / slixmpp, and the growth of the resident memory per occupant are printed.

Usage: slixmpp_session.py --muc-join [BENCH_MUC] [ROUNDS]
BENCH_MUC defaults to build-bench/bench/bench_muc of this source tree.
Run it with Debian's /usr/bin/python3, which has python3-slixmpp.
"""

import asyncio
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import slixmpp

CHUNK = 1500
PLUGINS = (
    "xep_0004", "xep_0030", "xep_0045", "xep_0054", "xep_0059", "xep_0066", "xep_0077",
    "xep_0085", "xep_0115", "xep_0153", "xep_0184", "xep_0203", "xep_0231", "xep_0308",
    "xep_0333", "xep_0334", "xep_0353", "xep_0359", "xep_0380", "xep_0421", "xep_0444",
    "xep_0461",
)


def make_client(plugins):
    client = slixmpp.ClientXMPP("me@example.org/phone", "unused")
    for plugin in plugins:
        client.register_plugin(plugin)
    return client


def slixmpp_pass(client, data):
    """Returns (stanzas, processor seconds) for one pass over the stream."""
    count = 0

    def build(xml):
        nonlocal count
        client._build_stanza(xml)
        count += 1

    client._spawn_event = build
    client.start_stream_handler = lambda root: None
    client.init_parser()
    start = time.process_time()
    for offset in range(0, len(data), CHUNK):
        client.data_received(data[offset:offset + CHUNK])
    return count, time.process_time() - start


MUC_ROOM = "large@conference.localhost"


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def slixmpp_join_pass(data):
    """Joins the replayed room with slixmpp's MUC plugin; returns (occupants, processor seconds,
    grown resident bytes)."""
    import slixmpp.plugins.xep_0045.muc as muc
    # The plugin prints each history message's delay (a leftover of debugging in 1.8): silenced,
    # so that the figures are of the join and not of the terminal.
    muc.print = lambda *args, **kwargs: None
    client = make_client(("xep_0045",))
    client.send = lambda *args, **kwargs: None
    client.start_stream_handler = lambda root: None
    client.init_parser()
    loop = asyncio.get_event_loop()
    before = resident_bytes()
    start = time.process_time()
    join = loop.create_task(client.plugin["xep_0045"].join_muc_wait(slixmpp.JID(MUC_ROOM), "alice"))
    loop.run_until_complete(asyncio.sleep(0))
    for offset in range(0, len(data), CHUNK):
        client.data_received(data[offset:offset + CHUNK])
    loop.run_until_complete(join)
    seconds = time.process_time() - start
    occupants = len(client.plugin["xep_0045"].rooms[slixmpp.JID(MUC_ROOM)])
    return occupants, seconds, resident_bytes() - before


def muc_join(bench, rounds):
    for occupants in (500, 5000):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "join.xml")
            subprocess.run([bench, "--write-join=" + path, "--occupants=%d" % occupants],
                           check=True)
            passes = {
                "korvi": [bench, "--join-pass=" + path],
                "slixmpp": [sys.executable, __file__, "--slixmpp-join-pass", path],
            }
            times = {name: [] for name in passes}
            memory = {name: [] for name in passes}
            for _ in range(rounds):
                for name, command in passes.items():
                    output = subprocess.run(command, check=True, capture_output=True,
                                            text=True).stdout.split()
                    if int(output[0]) != occupants:
                        sys.exit(f"{name} knows {output[0]} occupants, not {occupants}")
                    times[name].append(float(output[1]))
                    memory[name].append(int(output[2]))
        korvi = statistics.median(times["korvi"])
        slix = statistics.median(times["slixmpp"])
        print(f"{occupants} occupants, {rounds} rounds: Korvi {korvi * 1000:.1f} ms "
              f"({occupants / korvi:,.0f} occupants/s, "
              f"{statistics.median(memory['korvi']) / occupants:,.0f} bytes per occupant), "
              f"slixmpp {slix * 1000:.1f} ms ({occupants / slix:,.0f} occupants/s, "
              f"{statistics.median(memory['slixmpp']) / occupants:,.0f} bytes per occupant), "
              f"Korvi / slixmpp rate: {slix / korvi:.2f}")
    print("load average: " + " ".join(open("/proc/loadavg").read().split()[:3]))


def run_pass(command):
    """Runs one pass in its own process (slixmpp registers stanza plugins for the whole process)
    and returns its (stanzas, seconds)."""
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return int(output[0]), float(output[1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--slixmpp-pass":
        logging.disable(logging.CRITICAL)
        warnings.simplefilter("ignore")
        with open(sys.argv[2], "rb") as file:
            data = file.read()
        client = make_client(PLUGINS if sys.argv[3] == "plugins" else ())
        print("%d %.6f" % slixmpp_pass(client, data))
        return

    if len(sys.argv) == 3 and sys.argv[1] == "--slixmpp-join-pass":
        logging.disable(logging.CRITICAL)
        warnings.simplefilter("ignore")
        with open(sys.argv[2], "rb") as file:
            data = file.read()
        print("%d %.6f %d" % slixmpp_join_pass(data))
        return

    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(sys.argv) > 1 and sys.argv[1] == "--muc-join":
        bench = sys.argv[2] if len(sys.argv) > 2 else os.path.join(source, "build-bench", "bench",
                                                                 "bench_muc")
        muc_join(bench, int(sys.argv[3]) if len(sys.argv) > 3 else 5)
        return
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build-bench", "bench",
                                                             "bench_session")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "session.xml")
        subprocess.run([bench, "--write-session=" + path], check=True)
        size = os.path.getsize(path)
        passes = {
            "korvi": [bench, "--typed-pass=" + path],
            "plugins": [sys.executable, __file__, "--slixmpp-pass", path, "plugins"],
            "plain": [sys.executable, __file__, "--slixmpp-pass", path, "none"],
        }
        rates = {name: [] for name in passes}
        stanzas = None
        for _ in range(rounds):
            for name, command in passes.items():
                count, seconds = run_pass(command)
                if stanzas is not None and count != stanzas:
                    sys.exit(f"{name} read {count} stanzas, not {stanzas}")
                stanzas = count
                rates[name].append(count / seconds)

    korvi = statistics.median(rates["korvi"])
    print(f"stream: {size / 1e6:.1f} MB, {stanzas} stanzas, {rounds} rounds, "
          f"slixmpp {slixmpp.__version__}")
    print(f"Korvi typed stanzas/s: {korvi:,.0f}")
    for name, label in (("plugins", "with the plugins of Korvi's payloads"),
                        ("plain", "without plugins")):
        rate = statistics.median(rates[name])
        print(f"slixmpp {label}: {rate:,.0f} stanzas/s, Korvi / slixmpp: {korvi / rate:.2f}")


if __name__ == "__main__":
    main()
