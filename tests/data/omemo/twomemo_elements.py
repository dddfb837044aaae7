#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Reads and writes OMEMO 2 bundles and device lists with python3-twomemo's schema-checked XML
functions, so that a test can compare them with Korvi's. Run with Debian's /usr/bin/python3.

  twomemo_elements.py serialize [SEED]
      writes a bundle (random keys, 5 pre keys) and a device list with twomemo and prints
      {"bundle": <XML>, "ik", "spk", "spkId", "spks", "preKeys": {id: key},
       "deviceList": <XML>, "devices": [{"id", "label"}]}, keys in Base64
  twomemo_elements.py parse-bundle < XML
  twomemo_elements.py parse-device-list < XML
      parse what Korvi wrote and print the same members, or {"error": <text>} when twomemo
      refuses it
  twomemo_elements.py fixtures DIRECTORY
      writes bundle.xml and devices.xml (fixed seed) into the directory
"""

import base64
import json
import random
import sys
import xml.etree.ElementTree as ET

import twomemo.etree
import x3dh
from twomemo.twomemo import BundleImpl


def b64(data):
    return base64.b64encode(data).decode("ascii")


def make_elements(seed):
    rng = random.Random(seed)
    key = lambda size: bytes(rng.getrandbits(8) for _ in range(size))
    pre_keys = {key(32): rng.randrange(1, 2**31) for _ in range(5)}
    bundle = BundleImpl("juliet@capulet.example", 31415,
                        x3dh.Bundle(key(32), key(32), key(64), frozenset(pre_keys)),
                        rng.randrange(1, 2**31), pre_keys)
    devices = {rng.randrange(1, 2**31): "Phone", rng.randrange(1, 2**31): None,
               2147483647: "Ünïcødé & <label>"}
    return bundle, devices


def describe_bundle(bundle):
    return {"ik": b64(bundle.bundle.identity_key), "spk": b64(bundle.bundle.signed_pre_key),
            "spkId": bundle.signed_pre_key_id, "spks": b64(bundle.bundle.signed_pre_key_sig),
            "preKeys": {str(bundle.pre_key_ids[k]): b64(k) for k in bundle.bundle.pre_keys}}


def describe_devices(devices):
    return [{"id": device_id, "label": label} for device_id, label in devices.items()]


def main():
    mode = sys.argv[1]
    if mode == "serialize":
        bundle, devices = make_elements(int(sys.argv[2]) if len(sys.argv) > 2 else None)
        result = describe_bundle(bundle)
        result["bundle"] = ET.tostring(twomemo.etree.serialize_bundle(bundle), "unicode")
        result["deviceList"] = ET.tostring(twomemo.etree.serialize_device_list(devices), "unicode")
        result["devices"] = describe_devices(devices)
        print(json.dumps(result))
    elif mode in ("parse-bundle", "parse-device-list"):
        try:
            element = ET.fromstring(sys.stdin.read())
            if mode == "parse-bundle":
                result = describe_bundle(twomemo.etree.parse_bundle(element, "romeo@montague.example", 1))
            else:
                result = {"devices": describe_devices(twomemo.etree.parse_device_list(element))}
        except Exception as error:  # the schema check's refusal is the answer
            result = {"error": str(error)}
        print(json.dumps(result))
    elif mode == "fixtures":
        bundle, devices = make_elements(20240229)
        with open(f"{sys.argv[2]}/bundle.xml", "w", encoding="utf-8") as out:
            out.write(ET.tostring(twomemo.etree.serialize_bundle(bundle), "unicode"))
        with open(f"{sys.argv[2]}/devices.xml", "w", encoding="utf-8") as out:
            out.write(ET.tostring(twomemo.etree.serialize_device_list(devices), "unicode"))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
