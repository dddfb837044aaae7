#!/usr/bin/python3
# Captures the SDP offer that GStreamer's webrtcbin (with libnice) writes for one Opus stream,
# gathering through a coturn STUN/TURN server started on loopback, and prints it. The fixture
# webrtcbin-offer.sdp is such an offer, with the loopback address of coturn replaced by a
# documentation address (sed s/127.0.0.1/192.0.2.1/g).
# Run with Debian's interpreter: /usr/bin/python3 capture_webrtcbin_offer.py
import os
import socket
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    Gst.init(None)
    port = free_port()
    workdir = tempfile.mkdtemp()
    turn = subprocess.Popen(
        ["turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
         "--listening-port=%d" % port, "--lt-cred-mech", "--user=korvi:secret",
         "--realm=korvi.test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
         "--pidfile=%s/turn.pid" % workdir, "--log-file=stdout"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        pipeline = Gst.parse_launch(
            "webrtcbin name=webrtc bundle-policy=max-bundle "
            "audiotestsrc is-live=true ! audioconvert ! opusenc ! rtpopuspay pt=111 ! "
            "application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! webrtc.")
        webrtc = pipeline.get_by_name("webrtc")
        webrtc.set_property("stun-server", "stun://127.0.0.1:%d" % port)
        webrtc.set_property("turn-server", "turn://korvi:secret@127.0.0.1:%d" % port)
        loop = GLib.MainLoop()
        result = {}

        def on_offer(promise, _data):
            reply = promise.get_reply()
            offer = reply.get_value("offer")
            webrtc.emit("set-local-description", offer, Gst.Promise.new())

        def on_negotiation_needed(_element):
            promise = Gst.Promise.new_with_change_func(on_offer, None)
            webrtc.emit("create-offer", None, promise)

        def on_gathering(_element, _pspec):
            state = webrtc.get_property("ice-gathering-state")
            if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
                description = webrtc.get_property("local-description")
                result["sdp"] = description.sdp.as_text()
                loop.quit()

        webrtc.connect("on-negotiation-needed", on_negotiation_needed)
        webrtc.connect("notify::ice-gathering-state", on_gathering)
        pipeline.set_state(Gst.State.PLAYING)
        GLib.timeout_add_seconds(20, loop.quit)
        loop.run()
        pipeline.set_state(Gst.State.NULL)
        if "sdp" not in result:
            sys.exit("no offer")
        sys.stdout.write(result["sdp"])
    finally:
        turn.terminate()
        turn.wait()


if __name__ == "__main__":
    main()
