# An independent STUN codec for the tests: aioice's, with Debian's python3.
#   stun_codec.py encode KEY        prints messages that aioice built, one "name hex" per line
#   stun_codec.py decode            reads "KEYHEX MESSAGEHEX" lines, prints one JSON object each
import json
import sys

import aioice.stun as stun


def encode(key):
    tid = bytes(range(1, 13))
    out = []
    m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=tid)
    m.attributes["USERNAME"] = "abcd:wxyz"
    m.attributes["PRIORITY"] = 1862270975
    m.attributes["ICE-CONTROLLING"] = 0x0102030405060708
    m.attributes["USE-CANDIDATE"] = None
    m.add_message_integrity(key)
    out.append(("check", bytes(m)))
    m = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=tid)
    m.attributes["XOR-MAPPED-ADDRESS"] = ("192.0.2.1", 32853)
    m.add_message_integrity(key)
    out.append(("ipv4-response", bytes(m)))
    m = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=tid)
    m.attributes["XOR-MAPPED-ADDRESS"] = ("2001:db8::5", 4000)
    m.add_message_integrity(key)
    out.append(("ipv6-response", bytes(m)))
    m = stun.Message(stun.Method.ALLOCATE, stun.Class.ERROR, transaction_id=tid)
    m.attributes["ERROR-CODE"] = (401, "Unauthorized")
    m.attributes["REALM"] = "korvi.test"
    m.attributes["NONCE"] = b"nonce-123"
    out.append(("unauthorized", bytes(m)))
    for name, data in out:
        print(name, data.hex())


def decode():
    for line in sys.stdin:
        key, data = line.split()
        key = bytes.fromhex(key) if key != "-" else None
        try:
            message = stun.parse_message(bytes.fromhex(data), integrity_key=key)
        except ValueError as error:
            print(json.dumps({"error": str(error)}), flush=True)
            continue
        result = {"method": int(message.message_method), "class": int(message.message_class),
                  "id": message.transaction_id.hex()}
        for name, value in message.attributes.items():
            if isinstance(value, bytes):
                value = value.hex()
            elif isinstance(value, tuple):
                value = list(value)
            elif isinstance(value, int) and value > 2**53:
                value = "%x" % value
            result[name] = value
        print(json.dumps(result), flush=True)


if sys.argv[1] == "encode":
    encode(sys.argv[2].encode())
else:
    decode()
