#!/usr/bin/python3
"""A test peer of the provider's HTTPS storage service, its transport-key
endpoint and its registration server, on one free loopback port.

It makes a test CA and a server certificate for 127.0.0.1 in --dir at start
and prints one line when it is ready:

    READY port=<port> ca=<CA certificate file>

It serves until its standard input closes. Meanwhile it reads commands from
its standard input, one a line, and answers each with one line (texts in
answers are hex-encoded UTF-8, so that they hold no blanks):

    ACCOUNT <user> <password>  the Basic user "<account>\\<domain>\\<computer>"
                               may log in with that password -> OK
    FAULTS <json list>         replaces the fault rules -> OK
    ROTATE                     forgets every transport key handed out: the
                               next requests cannot be deciphered -> OK
    STATUS                     the status texts received, in order
                               -> STATUS <hex> <hex> ...
    OBJECTS <prefix>           stored objects whose name begins with prefix
                               -> OBJECTS <hex name>:<size> ...
    PUT <name> <hex bytes>     stores an object directly -> OK
    LOG                        the requests served -> LOG <op>:<action>:<hex name> ...
    REGS                       the registrations received
                               -> REGS <kind>:<hex account>:<hex first name>:<hex billcode> ...

The protocol. Every request parameter is the upper-case hex of AES-256-CBC
(zero chaining value) of "$url$" and the text, zero-padded, under a
transport key that this server handed out on "krelkey?key=<nonce>" (the key
enciphered under the nonce's 32 characters). Requests are checked against
the accounts with HTTP Basic. Endpoints: krelauth (login), krelput.php?fil=
(PUT), krelget.php?fil=, kreldel.php?fil= (DELETE), krelstat.php?msg=,
kreldir.php?dir= (object lines "<size> <date> <time> <mode> <links> <name>"
and a fixed reply text at the end), kreltest, and krelreg.php, either
?enc=<enciphered pairs> or a POST of hex form values.

Fault rules: [{"op": "get", "match": "<part of the name>", "action": "...",
"count": 1, "seconds": 5, "body": "..."}, ...]; a rule applies while its
count is above 0. Ops: key auth put get del stat dir reg. Actions:

    500, 503    that status with a short text
    403         that status with the service's refusal text
    404         a 404 reply with the service's not-found text
    404body200  the not-found text with status 200
    short       the reply's headers announce the whole body; half is sent
    stall       held for "seconds" (default 60), then served
    badhash     the object with one byte changed
    badkey      the service's "cannot decipher" reply
    577         the service's "lost request" reply
    body        status 200 and the rule's "body"
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID
import ipaddress

ZERO_IV = b"\0" * 16
ENDING_A = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            b"Connection: close\r\n\r\nOK")
NOT_FOUND = b"Error 404: Not Found\nFile not found"
BAD_GET = b"**bad GET URL (key rejected)\n"  # 29 bytes
LOST = b"Error 577: request lost"
REFUSED = b"Error 403: Forbidden\nDeletion is not allowed on this account"
PAIR = re.compile(rb':(\w+):"((?:[^"\\]|\\.)*)"', re.S)

lock = threading.Lock()
state = {
    "accounts": {},       # Basic user -> password
    "keys": [],           # transport keys handed out, newest last
    "objects": {},        # name -> bytes
    "status": [],         # status texts in the order received
    "log": [],            # (op, action, name)
    "regs": [],           # (kind, values)
    "rules": [],
}


def aes(key, data, decrypt=False):
    cipher = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV))
    worker = cipher.decryptor() if decrypt else cipher.encryptor()
    return worker.update(data) + worker.finalize()


def decipher(param):
    """The parameter's text, or None when no key handed out reads it."""
    try:
        data = bytes.fromhex(param)
    except ValueError:
        return None
    if not data or len(data) % 16:
        return None
    with lock:
        keys = list(reversed(state["keys"]))
    for key in keys:
        plain = aes(key, data, decrypt=True)
        if plain.startswith(b"$url$"):
            return plain[5:]
    return None


def normalised(name):
    return name.replace("\\", "/").strip("/")


def take_rule(op, name):
    with lock:
        for rule in state["rules"]:
            if rule.get("count", 1) <= 0 or rule.get("op") != op:
                continue
            if rule.get("match") and rule["match"] not in name:
                continue
            rule["count"] = rule.get("count", 1) - 1
            return dict(rule)
    return None


def make_certificates(folder):
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "krels3 storage-service test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(folder, name) for name in ("ca.crt", "server.crt", "server.key")}
    with open(paths["ca.crt"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.crt"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    registration_text = b""

    def log_message(self, *args):
        pass

    # ---- replies ----

    def reply(self, status, body, short=False):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[: len(body) // 2] if short else body)
        self.wfile.flush()
        self.close_connection = True

    def fault_reply(self, rule, op):
        """Answers for a rule that replaces the reply; False for one that
        only changes it (stall, short, badhash)."""
        action = rule["action"]
        if action in ("500", "503"):
            self.reply(int(action), "Server busy")
        elif action == "403":
            self.reply(403, REFUSED)
        elif action == "404":
            self.reply(404, NOT_FOUND)
        elif action == "404body200":
            self.reply(200, NOT_FOUND)
        elif action == "badkey":
            self.reply(200, BAD_GET if op == "get" else b"**bad URL: cannot decipher")
        elif action == "577":
            self.reply(200, LOST)
        elif action == "body":
            self.reply(200, rule.get("body", ""))
        else:
            return False
        return True

    # ---- request parts ----

    def query(self):
        parsed = urllib.parse.urlsplit(self.path)
        return parsed.path, dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))

    def user_ok(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return False
        try:
            user, _, password = base64.b64decode(header[6:]).decode().partition(":")
        except Exception:
            return False
        with lock:
            return state["accounts"].get(user) == password

    def body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        data = b""
        while len(data) < length:
            piece = self.rfile.read(length - len(data))
            if not piece:
                break
            data += piece
        return data

    def note(self, op, action, name):
        with lock:
            state["log"].append((op, action, name))

    # ---- dispatch ----

    def do_GET(self):
        self.serve("GET")

    def do_PUT(self):
        self.serve("PUT")

    def do_DELETE(self):
        self.serve("DELETE")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        path, args = self.query()
        endpoint = path.rsplit("/", 1)[-1]
        ops = {"krelkey": "key", "krelauth": "auth", "krelput.php": "put", "krelget.php": "get",
               "kreldel.php": "del", "krelstat.php": "stat", "kreldir.php": "dir", "krelreg.php": "reg",
               "kreltest": "test", "kreltest.php": "test"}
        op = ops.get(endpoint)
        if op is None:
            self.reply(404, "no such page")
            return
        if op == "test":
            self.reply(200, time.strftime("%Y-%m-%d %H:%M:%S"))
            return
        if op == "key":
            self.serve_key(args.get("key", ""))
            return
        if op == "reg":
            self.serve_registration(method, args)
            return
        param = args.get({"put": "fil", "get": "fil", "del": "fil", "stat": "msg", "dir": "dir"}.get(op, ""), "")
        text = decipher(param) if op != "auth" else b""
        if text is None:
            self.note(op, "undecipherable", "")
            if op == "put":
                self.body()
            self.reply(200, BAD_GET if op == "get" else b"**bad URL: cannot decipher")
            return
        name = text.rstrip(b"\0").decode("utf-8", "replace")
        rule = take_rule(op, name)
        self.note(op, rule["action"] if rule else "serve", name)
        if rule and rule["action"] == "stall":
            time.sleep(float(rule.get("seconds", 60)))
            rule = None
        if rule and self.fault_reply(rule, op):
            if op == "put":
                self.body()
            return
        if not self.user_ok():
            if op == "put":
                self.body()
            self.reply(401, "Login failed: unknown user or wrong password")
            return
        getattr(self, "serve_" + op)(name, rule)

    # ---- the service ----

    def serve_auth(self, name, rule):
        self.reply(200, "OK")

    def serve_put(self, name, rule):
        data = self.body()
        with lock:
            state["objects"][normalised(name)] = data
        self.reply(200, ENDING_A, short=bool(rule and rule["action"] == "short"))

    def serve_get(self, name, rule):
        with lock:
            data = state["objects"].get(normalised(name))
        if data is None:
            self.reply(404, NOT_FOUND)
            return
        if rule and rule["action"] == "badhash" and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        self.reply(200, data, short=bool(rule and rule["action"] == "short"))

    def serve_del(self, name, rule):
        with lock:
            state["objects"].pop(normalised(name), None)
        self.reply(200, "OK")

    def serve_stat(self, name, rule):
        with lock:
            state["status"].append(name)
        self.reply(200, "OK")

    def serve_dir(self, name, rule):
        folder = normalised(name)
        lines = []
        with lock:
            for key, data in sorted(state["objects"].items()):
                parent, _, leaf = key.rpartition("/")
                if parent == folder:
                    lines.append("%d 2024-01-01 00:00 -rw-r--r-- 1 %s\r\n" % (len(data), leaf))
        self.reply(200, "".join(lines).encode() + ENDING_A,
                   short=bool(rule and rule["action"] == "short"))

    def serve_key(self, nonce):
        rule = take_rule("key", "")
        self.note("key", rule["action"] if rule else "serve", "")
        if rule and rule["action"] == "stall":
            time.sleep(float(rule.get("seconds", 60)))
            rule = None
        if rule and self.fault_reply(rule, "key"):
            return
        if len(nonce) != 32:
            self.reply(200, "bad nonce")
            return
        key = os.urandom(32)
        with lock:
            state["keys"].append(key)
        self.reply(200, aes(nonce.encode(), key).hex().upper() + "\n")

    # ---- registration ----

    def serve_registration(self, method, args):
        rule = take_rule("reg", "")
        self.note("reg", rule["action"] if rule else "serve", "")
        if rule and self.fault_reply(rule, "reg"):
            if method == "POST":
                self.body()
            return
        if method == "POST":
            self.register_form(self.body())
        else:
            self.register_enciphered(args.get("enc", ""))

    def register_enciphered(self, enc):
        try:
            data = bytes.fromhex(enc)
        except ValueError:
            data = b""
        values = None
        with lock:
            keys = list(reversed(state["keys"]))
        for key in keys:
            if data and len(data) % 16 == 0:
                plain = aes(key, data, decrypt=True)
                if plain.startswith(b':r:"'):
                    values = {m.group(1).decode(): re.sub(rb"\\(.)", rb"\1", m.group(2)).decode("utf-8", "replace")
                              for m in PAIR.finditer(plain)}
                    break
        if values is None:
            self.reply(200, "-ERR [!Garbled request]")
            return
        account = values.get("account", "")
        with lock:
            known = any(kind != "form" and v.get("account") == account for kind, v in state["regs"])
            state["regs"].append(("enc", values))
        proof = aes(values["returnkey"].encode(), values["r"].encode()).hex().upper()
        self.reply(200, "+OK [%s][%s]" % ("$reuse" if known else "$create", proof))

    def register_form(self, body):
        values = {}
        for pair in body.decode("ascii", "replace").split("&"):
            name, _, value = pair.partition("=")
            try:
                values[name] = bytes.fromhex(value).decode("utf-8", "replace")
            except ValueError:
                values[name] = value
        returnkey = values.get("returnkey", "")
        expected = hashlib.sha256(returnkey.encode() + self.registration_text).hexdigest()
        with lock:
            state["regs"].append(("form", values))
        if values.get("r") != expected:
            self.reply(200, "-ERR [!Request not signed by a known client]")
            return
        proof = hashlib.sha256(self.registration_text + returnkey.encode()).hexdigest()
        self.reply(200, "+OK [$reuse][%s]" % proof.encode().hex().upper())


def hexed(text):
    if isinstance(text, str):
        text = text.encode("utf-8", "replace")
    return text.hex() or "-"


def command(line):
    words = line.split(" ", 1)
    verb, rest = words[0], (words[1] if len(words) > 1 else "")
    if verb == "ACCOUNT":
        user, password = rest.split(" ", 1)
        with lock:
            state["accounts"][user] = password
        return "OK"
    if verb == "FAULTS":
        with lock:
            state["rules"] = json.loads(rest)
        return "OK"
    if verb == "ROTATE":
        with lock:
            state["keys"] = []
        return "OK"
    if verb == "PUT":
        name, data = rest.split(" ", 1)
        with lock:
            state["objects"][normalised(name)] = bytes.fromhex(data)
        return "OK"
    with lock:
        if verb == "STATUS":
            return " ".join(["STATUS"] + [hexed(t) for t in state["status"]])
        if verb == "OBJECTS":
            return " ".join(["OBJECTS"] + ["%s:%d" % (hexed(k), len(v))
                                           for k, v in sorted(state["objects"].items())
                                           if k.startswith(rest)])
        if verb == "BYTES":
            return " ".join(["BYTES"] + ["%s:%s" % (hexed(k), hexed(v))
                                         for k, v in sorted(state["objects"].items())
                                         if k.startswith(rest)])
        if verb == "LOG":
            return " ".join(["LOG"] + ["%s:%s:%s" % (op, action, hexed(name))
                                       for op, action, name in state["log"]])
        if verb == "REGS":
            return " ".join(["REGS"] + ["%s:%s:%s:%s" % (kind, hexed(v.get("account", "")),
                                                         hexed(v.get("firstname", v.get("first", ""))),
                                                         hexed(v.get("billcode", "")))
                                        for kind, v in state["regs"]])
    return "ERROR unknown command"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--registration-text", default="Tarvola krels3 account registration")
    options = parser.parse_args()
    Handler.registration_text = options.registration_text.encode()
    paths = make_certificates(options.dir)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["server.crt"], paths["server.key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d ca=%s" % (server.server_address[1], paths["ca.crt"]), flush=True)

    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        try:
            answer = command(line)
        except (ValueError, KeyError) as error:
            answer = "ERROR %s" % error
        print(answer, flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
