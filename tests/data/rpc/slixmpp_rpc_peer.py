#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The slixmpp peer of tests/data/client/slixmpp_peer.py with slixmpp's Jabber-RPC plugin
(xep_0009): it calls Korvi's interfaces and serves calls from Korvi.

Served methods (every call is first reported as {"event": "rpc-call", "from", "id", "method",
"values"}):
  Slix.echo      answers with its first argument
  Slix.fault     answers with the fault 4 "Too many parameters"
  Slix.error     answers with the stanza error item-not-found
  Slix.silent    never answers
  Slix.hold      waits for an "rpc-answer" command
  Slix.callback  first calls Korvi's Calculator.add(2, 3) back, then answers with what that gave
Any other method gets item-not-found.

Further commands:
  {"do": "rpc-answer", "id", "value"}   answers the held call with the integer value
  {"do": "rpc", "to", "method", "args": NAME} or {"do": "rpc", "to", "method", "params": XML}
      calls the method with the named argument list below or with raw XML-RPC params, and prints
      {"event": "rpc-reply", "id", "kind": "response"|"fault"|"error"|"timeout", "values",
       "fault", "condition", "xml"}.
Argument lists: "every-type" (int, bool, str, float, base64, dateTime, struct, array), "nil",
"two-ints", "int-and-double", "none".

Usage: slixmpp_rpc_peer.py HOST PORT JID PASSWORD CA_FILE
"""

import asyncio
import base64
import os
import sys

from slixmpp.exceptions import IqError, IqTimeout

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from slixmpp_peer import Peer, emit, main  # noqa: E402
from slixmpp.plugins.xep_0009 import binding  # noqa: E402
from slixmpp.xmlstream import ET  # noqa: E402

RPC = "jabber:iq:rpc"

ARGUMENTS = {
    "every-type": lambda: [
        7, True, "text & <markup>", 2.5, binding.rpcbase64(base64.b64encode(b"\x00\x01\xffbin")),
        binding.rpctime("20240102T13:45:00"),
        {"name": "x", "count": 3, "nested": {"list": [1, "two"]}}, [1, "two", False]],
    "nil": lambda: [None],
    "two-ints": lambda: [2, 3],
    "int-and-double": lambda: [2, 3.5],
    "none": lambda: [],
}


def typed(value):
    if isinstance(value, binding.rpcbase64):
        return ["base64", base64.b64encode(value.decode()).decode()]
    if isinstance(value, binding.rpctime):
        return ["dateTime", value.iso8601()]
    if isinstance(value, dict):
        return ["struct", {key: typed(item) for key, item in value.items()}]
    if isinstance(value, list):
        return ["array", [typed(item) for item in value]]
    if value is None:
        return ["nil", None]
    return [type(value).__name__, value]


def read_params(params):
    # slixmpp's binding refuses some values (i8); the raw XML tells the test what came.
    try:
        return [typed(v) for v in binding.xml2py(params)] if params is not None else []
    except (ValueError, TypeError, AttributeError) as error:
        return [["unreadable", repr(error)]]


class RpcPeer(Peer):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        self.register_plugin("xep_0009")
        self.add_event_handler("jabber_rpc_method_call", self.on_call)

    def on_call(self, iq):
        call = iq["rpc_query"]["method_call"]
        method = call["method_name"]
        # slixmpp's binding needs a "params" element, which a call without arguments lacks.
        params = call.xml.find("{%s}params" % RPC)
        values = binding.xml2py(params) if params is not None else []
        emit(event="rpc-call", **{"from": str(iq["from"])}, id=iq["id"], method=method,
             values=[typed(v) for v in values])
        rpc = self["xep_0009"]
        if method == "Slix.echo":
            rpc.make_iq_method_response(iq["id"], iq["from"], binding.py2xml(values[0])).send()
        elif method == "Slix.fault":
            fault = binding.fault2xml({"code": 4, "string": "Too many parameters"})
            rpc.make_iq_method_response_fault(iq["id"], iq["from"], fault).send()
        elif method == "Slix.silent":
            pass
        elif method == "Slix.hold":
            self.held[iq["id"]] = iq
        elif method == "Slix.callback":
            asyncio.ensure_future(self.call_back(iq))
        else:
            self.refuse(iq)

    def refuse(self, iq):
        reply = iq.reply(clear=False)
        reply["error"]["type"] = "cancel"
        reply["error"]["condition"] = "item-not-found"
        reply.send()

    async def call_back(self, iq):
        reply = await self.call(iq["from"], "Calculator.add", binding.py2xml(2, 3))
        result = reply["values"][0][1] if reply["kind"] == "response" else -1
        self["xep_0009"].make_iq_method_response(iq["id"], iq["from"],
                                                 binding.py2xml(result)).send()

    async def call(self, to, method, params):
        iq = self["xep_0009"].make_iq_method_call(to, method, params)
        result = {"event": "rpc-reply", "id": iq["id"], "kind": "", "values": [], "fault": None,
                  "condition": "", "xml": ""}
        try:
            reply = await iq.send(timeout=15)
            result["xml"] = str(reply)
            response = reply["rpc_query"]["method_response"]
            if response.xml.find("{%s}fault" % RPC) is not None:
                result["kind"] = "fault"
                result["fault"] = binding.xml2fault(response.xml.find("{%s}fault" % RPC))
            else:
                result["kind"] = "response"
                result["values"] = read_params(response.xml.find("{%s}params" % RPC))
        except IqError as error:
            result["kind"] = "error"
            result["condition"] = error.iq["error"]["condition"]
            result["xml"] = str(error.iq)
        except IqTimeout:
            result["kind"] = "timeout"
        return result

    async def rpc(self, command):
        if "params" in command:
            params = ET.fromstring(command["params"])
        else:
            params = binding.py2xml(*ARGUMENTS[command["args"]]())
        emit(**await self.call(command["to"], command["method"], params))

    def run(self, command):
        if command["do"] == "rpc":
            asyncio.ensure_future(self.rpc(command))
        elif command["do"] == "rpc-answer":
            iq = self.held.pop(command["id"])
            self["xep_0009"].make_iq_method_response(iq["id"], iq["from"],
                                                     binding.py2xml(command["value"])).send()
        else:
            super().run(command)


if __name__ == "__main__":
    main(RpcPeer)
