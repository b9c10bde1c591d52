#!/usr/bin/env python3
"""A small HTTPS server of the files of one folder (the provider's download
server in the upgrade tests, a daemon stand-in in the probe tests).

Standard library only. GET /<name> answers the file <folder>/<name> (no
sub-folders); a missing file gets 404. With --body TEXT every GET answers
TEXT instead. Every request is appended to --log when given.

Run: https_files_peer.py --cert C --key K (--folder F | --body TEXT) [--log L];
it prints "READY port=<port>" and serves until it is killed.
"""
import argparse
import http.server
import os
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--folder")
    parser.add_argument("--body")
    parser.add_argument("--log")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_GET(self):
            if args.log:
                with open(args.log, "a") as log:
                    log.write("GET %s\n" % self.path)
            if args.body is not None:
                data = args.body.encode()
            else:
                name = self.path.lstrip("/")
                path = os.path.join(args.folder, name)
                if "/" in name or name in ("", ".", "..") or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY port=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
