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
Run it with Debian's /usr/bin/python3, which has python3-slixmpp.
"""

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

    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
