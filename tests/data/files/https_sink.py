#!/usr/bin/python3
# A small HTTPS server on loopback for the file tests, standing in for an upload service's HTTP
# side. Usage: https_sink.py CERTIFICATE KEY
#
# It prints one JSON object per line: {"event": "listening", "port"} once, then for every PUT
# {"event": "put", "path", "length", "sha256", "headers": {name: value}} after reading the whole
# body in 1 MiB pieces (it keeps nothing) and answering 201; for every GET
# {"event": "get", "path"}. A PUT to a path under /stall/ is not read and never answered
# ({"event": "stalled", "path"}). A PUT to /status/CODE/... is read whole and answered with that
# status (a redirect names /ok/... as its Location); a GET under /ok/ answers 200 with no body.
#
# Commands, one JSON object per line on standard input:
#   {"do": "serve", "path", "file", "extra"?, "stall_after"?, "close_after"?}
#                                              GET of `path` answers the bytes of `file`, followed
#                                              by `extra` (0) more bytes, all counted in the
#                                              Content-Length; with `stall_after`, only that many
#                                              bytes are sent, and then nothing while the
#                                              connection stays open; with `close_after`, the
#                                              answer has no length and the connection closes
#                                              after that many bytes
#   {"do": "quit"}
import hashlib
import http.server
import json
import socketserver
import ssl
import sys
import threading

served = {}
lock = threading.Lock()
quitting = threading.Event()


def emit(**event):
    print(json.dumps(event), flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        if self.path.startswith("/stall/"):
            emit(event="stalled", path=self.path)
            quitting.wait()
            return
        status = 201
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2])
        length = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, 1024 * 1024))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
        emit(event="put", path=self.path, length=length - left, sha256=digest.hexdigest(),
             headers={name: value for name, value in self.headers.items()})
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/ok" + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        emit(event="get", path=self.path)
        if self.path.startswith("/ok/"):
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with lock:
            entry = served.get(self.path)
        if entry is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name, extra, stall_after, close_after = entry
        with open(name, "rb") as source:
            source.seek(0, 2)
            size = source.tell()
            source.seek(0)
            if close_after is not None:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(source.read(close_after))
                self.wfile.flush()
                self.close_connection = True
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size + extra))
            self.end_headers()
            if stall_after is not None:
                self.wfile.write(source.read(stall_after))
                self.wfile.flush()
                emit(event="stalled", path=self.path)
                quitting.wait()
                return
            while True:
                piece = source.read(1024 * 1024)
                if not piece:
                    break
                self.wfile.write(piece)
        left = extra
        while left > 0:
            piece = min(left, 1024 * 1024)
            self.wfile.write(b"x" * piece)
            left -= piece


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit(event="listening", port=server.server_address[1])
    for line in sys.stdin:
        command = json.loads(line)
        if command["do"] == "serve":
            with lock:
                stall_after = command.get("stall_after")
                close_after = command.get("close_after")
                served[command["path"]] = (command["file"], int(command.get("extra", 0)),
                                           None if stall_after is None else int(stall_after),
                                           None if close_after is None else int(close_after))
            emit(event="serving", path=command["path"])
        elif command["do"] == "quit":
            break
    quitting.set()
    server.shutdown()


if __name__ == "__main__":
    main()
