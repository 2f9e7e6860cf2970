#!/usr/bin/env python3
"""A loopback web server for the updater's tests: serves the files below
--root on 127.0.0.1 over HTTPS (with --cert and --key) or plain HTTP, on a
free port that it writes to --port-file once it listens.

Besides the files, four paths misbehave on purpose:
  /_status/CODE     answers with that status and a short body
  /_close           closes the connection without an answer
  /_redirect/TARGET answers 302 with Location: TARGET (percent-decoded)
  /_endless         answers 200 with a body that never ends

With --log, the path of every request goes to that file, one line each.
It runs until it is killed."""
import argparse
import http.server
import os
import ssl
import sys
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.root, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            if log:
                log.write(self.path + "\n")
            if self.path.startswith("/_status/"):
                code = int(self.path[len("/_status/"):])
                body = b"status %d\n" % code
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif self.path == "/_close":
                self.close_connection = True
            elif self.path == "/_endless":
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b"\x1f" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                except OSError:
                    pass
            elif self.path.startswith("/_redirect/"):
                self.send_response(302)
                self.send_header("Location", urllib.parse.unquote(self.path[len("/_redirect/"):]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
