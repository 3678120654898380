#!/usr/bin/env python3
"""A scripted HTTP peer on 127.0.0.1 for the download tests.

Listens on 127.0.0.1 (port 0 unless given), prints the port on one line,
and answers each request by the mode its path names:

  /ok        200, Content-Length, Last-Modified, the body
  /nocl      200, no Content-Length, the body, close
  /nm        304
  /404       404 with a body
  /short     Content-Length 100, 99 body bytes, close
  /lower     as /ok with lower-case header names
  /close     reads the request and closes without a word
  /nostatus  the body alone, no status line
  /reset     no Content-Length, half the body, then a reset (SO_LINGER 0)
  /trickle   Content-Length, 100 bytes, then silence for 10 s
  /drip      no Content-Length, one byte every 100 ms for 20 s
  /keepopen  as /ok, then the connection stays open for 10 s
  /longhdr   as /ok with a 3000-byte header holding "Content-Length: 5"
             from its byte 2000
  /echo      the raw request as the body
  /raw/HEX   the bytes HEX spells, then close
  /quit      ends the peer

The body is BODY_LEN bytes, byte i = (7 * i + 3) % 256. The peer ends by
itself after --lifetime seconds.

Directory mode (--dir ROOT) serves the files of ROOT/files/latest/ instead:
GET /files/latest/NAME answers 200 with Content-Length and Last-Modified
(the file's modification time), 304 when If-Modified-Since is that time or
later (as python's http.server does), 404 for a missing file. Each
--fault NAME=MODE changes one file's answer:

  reset    no Content-Length, half the body, then a reset
  half     no Content-Length, half the body, then an orderly close
  cutcl    the whole Content-Length, half the body, then close
  silence  reads the request and says nothing for 30 s
  404      404 although the file exists
  nm       304 whatever the request says

--log FILE appends one "METHOD PATH" line per request.
"""
import argparse
import email.utils
import os
import socket
import socketserver
import struct
import sys
import threading
import time

BODY_LEN = 5000
LAST_MODIFIED = "Tue, 02 Jan 2024 03:04:05 GMT"  # 1704164645


def body(n=BODY_LEN):
    return bytes((7 * i + 3) % 256 for i in range(n))


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        s = self.request
        s.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            try:
                chunk = s.recv(4096)
            except OSError:
                return data
            if not chunk:
                break
            data += chunk
        return data

    def send(self, data):
        try:
            self.request.sendall(data)
        except OSError:
            pass

    def handle(self):
        req = self.read_request()
        first = req.split(b"\r\n", 1)[0].decode("latin-1")
        parts = first.split(" ")
        path = parts[1] if len(parts) > 1 else ""
        if self.server.root is not None:
            self.handle_dir(req, first, path)
            return
        # Through a proxy the request line carries the whole url.
        if path.startswith("http://"):
            path = "/" + path[7:].split("/", 1)[1] if "/" in path[7:] else "/"
        mode = path.lstrip("/")
        if not mode.startswith("raw/"):
            mode = mode.split("?", 1)[0]
        b = body()
        ok_head = ("HTTP/1.0 200 OK\r\nContent-Length: %d\r\nLast-Modified: %s\r\n"
                   "Content-Type: application/octet-stream\r\n" % (len(b), LAST_MODIFIED))
        if mode == "ok":
            self.send((ok_head + "\r\n").encode() + b)
        elif mode == "nocl":
            self.send(("HTTP/1.0 200 OK\r\nLast-Modified: %s\r\n\r\n" % LAST_MODIFIED).encode() + b)
        elif mode == "nm":
            self.send(b"HTTP/1.0 304 Not Modified\r\nServer: peer\r\n\r\n")
        elif mode == "404":
            self.send(b"HTTP/1.0 404 File not found\r\nContent-Length: 9\r\n\r\nnot here\n")
        elif mode == "short":
            self.send(b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + b[:99])
        elif mode == "lower":
            self.send(("HTTP/1.0 200 OK\r\ncontent-length:%d\r\nlast-modified:   %s\r\n\r\n"
                       % (len(b), LAST_MODIFIED)).encode() + b)
        elif mode == "close":
            pass
        elif mode == "nostatus":
            self.send(b)
        elif mode == "reset":
            self.send(b"HTTP/1.0 200 OK\r\n\r\n" + b[: len(b) // 2])
            time.sleep(0.2)
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closed here: the server's own shutdown would send a FIN first.
            self.request.close()
        elif mode == "trickle":
            self.send(("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(b)).encode() + b[:100])
            time.sleep(10)
        elif mode == "drip":
            self.send(b"HTTP/1.0 200 OK\r\n\r\n")
            end = time.time() + 20
            i = 0
            while time.time() < end:
                try:
                    self.request.sendall(b[i % len(b):i % len(b) + 1])
                except OSError:
                    break
                i += 1
                time.sleep(0.1)
        elif mode == "keepopen":
            self.send((ok_head + "\r\n").encode() + b)
            time.sleep(10)
        elif mode == "longhdr":
            pad = "X-Pad: " + "a" * (2000 - 7) + "Content-Length: 5"
            pad += "b" * (3000 - len(pad))
            self.send((ok_head + pad + "\r\n\r\n").encode() + b)
        elif mode in ("echo", ""):
            self.send(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(req) + req)
        elif mode.startswith("raw/"):
            self.send(bytes.fromhex(mode[4:]))
        elif mode == "quit":
            self.send(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
            threading.Thread(target=self.server.shutdown, daemon=True).start()
        else:
            self.send(b"HTTP/1.0 400 Bad mode\r\n\r\n")


    def handle_dir(self, req, first, path):
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write(first.rsplit(" ", 1)[0] + "\n")
        prefix = "/files/latest/"
        name = path[len(prefix):] if path.startswith(prefix) else ""
        fault = self.server.faults.get(name, "")
        file = os.path.join(self.server.root, "files", "latest", name)
        if not name or "/" in name or fault == "404" or not os.path.isfile(file):
            self.send(b"HTTP/1.0 404 File not found\r\nContent-Length: 9\r\n\r\nnot here\n")
            return
        if fault == "nm":
            self.send(b"HTTP/1.0 304 Not Modified\r\n\r\n")
            return
        if fault == "silence":
            time.sleep(30)
            return
        mtime = int(os.stat(file).st_mtime)
        since = None
        for line in req.split(b"\r\n")[1:]:
            if line.lower().startswith(b"if-modified-since:"):
                try:
                    since = email.utils.parsedate_to_datetime(line[18:].decode().strip()).timestamp()
                except (TypeError, ValueError, IndexError):
                    since = None
        if since is not None and since >= mtime:
            self.send(b"HTTP/1.0 304 Not Modified\r\n\r\n")
            return
        with open(file, "rb") as f:
            b = f.read()
        lm = email.utils.formatdate(mtime, usegmt=True)
        if fault == "reset":
            self.send(("HTTP/1.0 200 OK\r\nLast-Modified: %s\r\n\r\n" % lm).encode() + b[: len(b) // 2])
            time.sleep(0.2)
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
        elif fault == "half":
            self.send(("HTTP/1.0 200 OK\r\nLast-Modified: %s\r\n\r\n" % lm).encode() + b[: len(b) // 2])
        elif fault == "cutcl":
            self.send(("HTTP/1.0 200 OK\r\nContent-Length: %d\r\nLast-Modified: %s\r\n\r\n"
                       % (len(b), lm)).encode() + b[: len(b) // 2])
        else:
            self.send(("HTTP/1.0 200 OK\r\nContent-Length: %d\r\nLast-Modified: %s\r\n\r\n"
                       % (len(b), lm)).encode() + b)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    root = None
    faults = {}
    log = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--dir")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--log")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.root = a.dir
    srv.faults = dict(f.split("=", 1) for f in a.fault)
    srv.log = a.log
    print(srv.server_address[1], flush=True)
    timer = threading.Timer(a.lifetime, srv.shutdown)
    timer.daemon = True
    timer.start()
    srv.serve_forever(poll_interval=0.2)
    srv.server_close()


if __name__ == "__main__":
    sys.exit(main())
