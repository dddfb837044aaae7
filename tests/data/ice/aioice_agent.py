# An ICE agent that no one here wrote, for the tests: aioice with two components, driven by JSON
# lines on standard input and reporting as JSON lines on standard output.
#   aioice_agent.py --controlling 0|1 [--turn HOST:PORT --user U --password P] [--relay-only]
# It prints {"event": "local", ...} with its credentials and candidates, then takes
# {"command": "remote", "username", "password", "candidates": [...]}, connects, prints
# {"event": "connected", "ms": ..., "pairs": {component: [local type, remote type]}} or
# {"event": "failed"}, echoes every datagram it receives
# on the same component, and takes {"command": "send", "count": N} to send N datagrams on each
# component. Every received datagram is counted in {"event": "received", "component", "count"}.
import argparse
import asyncio
import json
import sys
import time

import aioice


def emit(**event):
    print(json.dumps(event), flush=True)


def to_json(candidate):
    return {"component": candidate.component, "foundation": candidate.foundation,
            "host": candidate.host, "port": candidate.port, "priority": candidate.priority,
            "protocol": candidate.transport, "type": candidate.type}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--controlling", type=int, default=1)
    parser.add_argument("--turn")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--relay-only", action="store_true")
    args = parser.parse_args()
    options = {}
    if args.turn:
        host, port = args.turn.rsplit(":", 1)
        options = {"turn_server": (host, int(port)), "turn_username": args.user,
                   "turn_password": args.password}
    if args.relay_only:
        options["transport_policy"] = aioice.TransportPolicy.RELAY
    connection = aioice.Connection(ice_controlling=bool(args.controlling), components=2,
                                   use_ipv6=False, **options)
    await connection.gather_candidates()
    emit(event="local", username=connection.local_username, password=connection.local_password,
         candidates=[to_json(c) for c in connection.local_candidates])

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    counts = {1: 0, 2: 0}

    async def receive():
        while True:
            data, component = await connection.recvfrom()
            counts[component] += 1
            emit(event="received", component=component, count=counts[component])
            if not data.startswith(b"echo "):
                await connection.sendto(b"echo " + data, component)

    while True:
        line = await reader.readline()
        if not line:
            break
        command = json.loads(line)
        if command["command"] == "remote":
            connection.remote_username = command["username"]
            connection.remote_password = command["password"]
            for c in command["candidates"]:
                await connection.add_remote_candidate(aioice.Candidate(
                    foundation=c["foundation"], component=c["component"], transport="udp",
                    priority=c["priority"], host=c["host"], port=c["port"], type=c["type"]))
            await connection.add_remote_candidate(None)
            start = time.monotonic()
            try:
                await asyncio.wait_for(connection.connect(), 40)
            except Exception as error:
                emit(event="failed", error=repr(error))
                continue
            ms = int((time.monotonic() - start) * 1000)
            # The selected pairs, where this aioice shows them.
            nominated = getattr(connection, "_nominated", {})
            pairs = {str(component): [pair.local_candidate.type, pair.remote_candidate.type]
                     for component, pair in nominated.items()}
            emit(event="connected", ms=ms, pairs=pairs)
            asyncio.ensure_future(receive())
        elif command["command"] == "send":
            for i in range(command["count"]):
                for component in (1, 2):
                    await connection.sendto(b"from aioice %d" % i, component)
        elif command["command"] == "close":
            break
    await connection.close()


asyncio.run(main())
