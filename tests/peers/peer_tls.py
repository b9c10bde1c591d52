"""What the HTTP(S) test peers share: a handler base that does the TLS
handshake on the request's own thread and notices a client that went
away, a quiet threading server, and the serving loop ("READY port=<port>"
until standard input closes)."""
import http.server
import select
import ssl
import sys
import threading
import time


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # A client that refuses the certificate holds up no one else.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def client_gone(self):
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, 0x02) == b""  # MSG_PEEK
        except (OSError, ValueError):
            return True

    def stall(self, seconds):
        """Holds the request for `seconds` or until the client goes away,
        then closes without an answer."""
        until = time.time() + float(seconds)
        while time.time() < until and not self.client_gone():
            time.sleep(0.05)
        self.close_connection = True

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and clients that went away


def serve(server, cert, key):
    """Serves HTTPS with cert and key (plain HTTP without them) until the
    standard input closes."""
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


def parse_form(body):
    """The name=value pairs of a form body (values as they stand)."""
    fields = {}
    for pair in body.split("&"):
        name, _, value = pair.partition("=")
        if name:
            fields[name] = value
    return fields


def common_arguments(extra):
    """--cert, --key, --log and the peer's own file option `extra`."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--log", required=True)
    ap.add_argument("--" + extra)
    return ap.parse_args()
