#!/usr/bin/env python3
"""A small TLS proxy that injects faults in front of an HTTPS server.

Standard library only. It reads each request whole, looks it up in a rule
file and either forwards it to the upstream server unchanged or answers
with a fault:

    [{"method": "PUT", "path": "/bucket/key", "action": "503", "count": 1}, ...]

"method", "path" (a substring of the request target), "unless" (a
substring the target must not hold, as "noreplace.probe" for the block
objects of a folder beside the engine's test object) and "header" (the name
of a header the request carries, as "If-None-Match" for a store that does
not implement conditional sends) are optional; a rule applies while its
count is above 0, and each use lowers the count (the file
is rewritten). A rule with "after" (a substring of a request target) waits
until a request whose target holds it has gone by: it then applies to the
requests that follow, as a fault at a later point of a run. Actions:

    503       a "503 Slow Down" reply with the S3 error code SlowDown
    500       a "500 Internal Server Error" reply (InternalError)
    403       a "403 Forbidden" reply (AccessDenied)
    reset     the connection is reset (TCP RST) without a reply
    truncate  the upstream reply is forwarded with half of its body, then
              the connection is closed
    flip      the upstream reply is forwarded whole with one byte of its
              body changed (the middle one): a read that changed on its way
    stall     the request is held for "seconds" (default 60) and then
              forwarded, unless the client goes away first: a transfer that
              stays in progress. Its end is logged as a line of its own,
              action "stall-ended" (the time ran out) or "stall-abandoned"
              (the client went away first)
    strip-if-none-match
              the request is forwarded without its If-None-Match header,
              signed again (AWS signature version 4) with the rule's
              "secret": a store that ignores the condition and writes over
              the name
    endless-list
              a listing page (ListObjectsV2) of one new object that says
              more follows, under a new continuation token each time, or
              always under "token" when the rule gives one: a store whose
              listing never ends

Every request is appended to the log file as "<method> <target> <action>",
the action being "forward" when no rule applied.

With a delay (--delay-ms) every request is held that long before it is
answered, as a store across a network answers later than one on loopback.
Requests on one client connection go upstream over one kept-alive
connection, so the proxy's own cost per request stays small when many are
in flight.

Run alone: fault_proxy.py --upstream-port P [--upstream-port P2 ...] --cert C
--key K --ca CA [--rules FILE] [--log FILE] [--delay-ms N]; it prints
"READY port=<port>" and serves until its standard input closes. Several
upstream ports are used in turn, one per client connection.
"""
import argparse
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

_lock = threading.Lock()

FAULT_REPLIES = {
    "503": (503, "Slow Down", "SlowDown", "Please reduce your request rate."),
    "500": (500, "Internal Server Error", "InternalError",
            "We encountered an internal error. Please try again."),
    "403": (403, "Forbidden", "AccessDenied", "Access Denied"),
    "501": (501, "Not Implemented", "NotImplemented",
            "A header you provided implies functionality that is not implemented."),
}


def read_request(stream):
    """Returns (head lines, body) of one request, or None at the end."""
    line = stream.readline(65537)
    if not line:
        return None
    lines = [line.rstrip(b"\r\n")]
    while True:
        line = stream.readline(65537)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            break
        lines.append(line.rstrip(b"\r\n"))
    return lines


def header_value(lines, name):
    prefix = name.lower() + b":"
    for line in lines[1:]:
        if line.lower().startswith(prefix):
            return line[len(prefix):].strip()
    return None


def pick_rule(rules_path, method, target, head):
    """Returns the action for the request (its head lines) and the rule that
    gave it."""
    if not rules_path:
        return "forward", {}
    with _lock:
        try:
            with open(rules_path) as f:
                rules = json.load(f)
        except (OSError, ValueError):
            return "forward", {}
        # A rule armed by this request applies from the next one on.
        waiting = [r for r in rules if r.get("after") and not r.get("armed")]
        for rule in waiting:
            if rule["after"] in target:
                rule["armed"] = True
        armed = any(r.get("armed") for r in waiting)
        for rule in rules:
            if rule.get("count", 0) <= 0 or any(rule is w for w in waiting):
                continue
            if rule.get("method") and rule["method"] != method:
                continue
            if rule.get("path") and rule["path"] not in target:
                continue
            if rule.get("unless") and rule["unless"] in target:
                continue
            if rule.get("header") and header_value(head, rule["header"].encode()) is None:
                continue
            rule["count"] -= 1
            save_rules(rules_path, rules)
            return rule["action"], rule
        if armed:
            save_rules(rules_path, rules)
    return "forward", {}


def save_rules(rules_path, rules):
    tmp = rules_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rules, f)
    os.replace(tmp, rules_path)


def log_request(log_path, method, target, action):
    if not log_path:
        return
    with _lock:
        with open(log_path, "a") as f:
            f.write(f"{method} {target} {action}\n")


def fault_reply(action):
    status, reason, code, message = FAULT_REPLIES[action]
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message><RequestId>fault</RequestId></Error>").encode()
    head = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


_pages = [0]


def endless_list_reply(target, rule):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    prefix = query.get("prefix", [""])[0]
    with _lock:
        _pages[0] += 1
        page = _pages[0]
    token = rule.get("token") or f"page-{page}"
    key = urllib.parse.quote(f"{prefix}/endless-{page:06d}")
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            f"<Prefix>{urllib.parse.quote(prefix)}</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
            "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
            f"<Contents><Key>{key}</Key><Size>1</Size></Contents>"
            f"<NextContinuationToken>{token}</NextContinuationToken></ListBucketResult>").encode()
    head = ("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


def client_gone(conn, seconds):
    """Waits up to `seconds`; True as soon as the client closes the
    connection (it sends nothing else while it waits for a reply)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        readable, _, _ = select.select([conn], [], [], 0.1)
        if readable:
            try:
                if not conn.recv(1):
                    return True
            except (OSError, ssl.SSLError):
                return True
    return False


def signed_without(head, dropped, secret):
    """The request head without the header `dropped`, its AWS signature
    (version 4) made again with `secret` over the headers left, as a store
    that never saw the header would receive it."""
    import hashlib
    import hmac
    lines = [l for l in head[1:] if not l.lower().startswith(dropped + b":")]
    fields = {}
    for line in lines:
        name, _, value = line.partition(b":")
        fields[name.strip().lower().decode()] = value.strip().decode()
    auth = fields.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return [head[0]] + lines
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    access, scope = parts["Credential"].split("/", 1)
    signed = [h for h in parts["SignedHeaders"].split(";") if h != dropped.decode()]
    method, target = head[0].decode().split(" ")[0:2]
    path, _, query = target.partition("?")
    canonical = "\n".join([method, path, query, "".join("%s:%s\n" % (h, fields.get(h, "")) for h in signed),
                           ";".join(signed), fields.get("x-amz-content-sha256", "UNSIGNED-PAYLOAD")])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", fields.get("x-amz-date", ""), scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for step in scope.split("/"):
        key = hmac.new(key, step.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    new_auth = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        access, scope, ";".join(signed), signature)
    lines = [l for l in lines if not l.lower().startswith(b"authorization:")]
    return [head[0]] + lines + [b"Authorization: " + new_auth.encode()]


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


class Upstream:
    """One kept-alive TLS connection to the upstream server, opened on first
    use and again after the server closed it."""

    def __init__(self, address, context):
        self.address = address
        self.context = context
        self.sock = None
        self.stream = None

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = self.stream = None

    def open(self):
        raw = socket.create_connection(self.address)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = self.context.wrap_socket(raw, server_hostname="localhost")
        self.stream = self.sock.makefile("rb")

    def exchange(self, method, head, body):
        """Sends the request and returns its whole reply (head, body); one
        new connection is tried when a kept one turns out closed."""
        lines = [l for l in head if not l.lower().startswith((b"expect:", b"connection:"))]
        request = b"\r\n".join(lines) + b"\r\n\r\n" + body
        for attempt in (1, 2):
            fresh = self.sock is None
            if fresh:
                self.open()
            try:
                self.sock.sendall(request)
                reply = read_reply(self.stream, method)
            except (OSError, ssl.SSLError, ValueError):
                reply = None
            if reply is not None:
                reply_head, reply_body, keep = reply
                if not keep:
                    self.close()
                return reply_head, reply_body
            self.close()
            if fresh:
                break
        raise OSError("the upstream server gave no reply")


def read_reply(stream, method):
    """(head, body, whether the connection stays open) of one reply, or None
    when the connection ended first."""
    head = read_request(stream)  # a reply's head reads as a request's
    if head is None:
        return None
    status = int(head[0].split(b" ")[1])
    keep = (header_value(head, b"connection") or b"").lower() != b"close"
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return b"\r\n".join(head), b"", keep
    length = header_value(head, b"content-length")
    if length is not None:
        body = stream.read(int(length))
        if len(body) != int(length):
            return None
        return b"\r\n".join(head), body, keep
    if (header_value(head, b"transfer-encoding") or b"").lower() == b"chunked":
        parts = []
        while True:
            size = int(stream.readline(65537).split(b";")[0], 16)
            if size == 0:
                while stream.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                break
            parts.append(stream.read(size))
            stream.readline(65537)
        return b"\r\n".join(head), b"".join(parts), keep
    return b"\r\n".join(head), stream.read(), False


def serve_connection(conn, upstream, rules_path, log_path, delay):
    stream = conn.makefile("rb")
    try:
        while True:
            head = read_request(stream)
            if head is None:
                break
            method, target = head[0].split(b" ")[0:2]
            method, target = method.decode(), target.decode()
            if (header_value(head, b"expect") or b"").lower() == b"100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            length = int(header_value(head, b"content-length") or 0)
            body = stream.read(length) if length else b""
            action, rule = pick_rule(rules_path, method, target, head)
            log_request(log_path, method, target, action)
            if action == "stall":
                gone = client_gone(conn, float(rule.get("seconds", 60)))
                log_request(log_path, method, target, "stall-abandoned" if gone else "stall-ended")
                if gone:
                    return
            if action == "reset":
                reset(conn)
                return
            if action in FAULT_REPLIES:
                conn.sendall(fault_reply(action))
                continue
            if action == "endless-list":
                conn.sendall(endless_list_reply(target, rule))
                continue
            if action == "strip-if-none-match":
                head = signed_without(head, b"if-none-match", rule.get("secret", ""))
            if delay > 0:
                time.sleep(delay)
            reply_head, reply_body = upstream.exchange(method, head, body)
            # A reply to HEAD keeps the length of the body it does not carry.
            dropped = (b"connection:", b"transfer-encoding:") if method == "HEAD" else \
                (b"connection:", b"content-length:", b"transfer-encoding:")
            lines = [l for l in reply_head.split(b"\r\n") if not l.lower().startswith(dropped)]
            if method != "HEAD":
                lines.append(b"Content-Length: %d" % len(reply_body))
            if action == "flip" and reply_body:
                middle = len(reply_body) // 2
                reply_body = reply_body[:middle] + bytes([reply_body[middle] ^ 0x20]) + reply_body[middle + 1:]
            if action == "truncate":
                conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + reply_body[:len(reply_body) // 2])
                reset(conn)
                return
            conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + reply_body)
    except (OSError, ValueError, IndexError):
        pass
    finally:
        upstream.close()
        try:
            conn.close()
        except OSError:
            pass


def start(upstream, cert, key, ca, rules_path, log_path, delay_ms=0):
    """Starts the proxy on a free loopback port; returns the port. upstream:
    an address, or a list of them used in turn, one per client connection."""
    upstreams = upstream if isinstance(upstream, list) else [upstream]
    turn = [0]
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    upstream_context = ssl.create_default_context(cafile=ca)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)

    def accept_loop():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            address = upstreams[turn[0] % len(upstreams)]
            turn[0] += 1

            def handle(raw=raw, address=address):
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    conn = server_context.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError):
                    raw.close()
                    return
                serve_connection(conn, Upstream(address, upstream_context), rules_path, log_path,
                                 delay_ms / 1000.0)
            threading.Thread(target=handle, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream-port", type=int, required=True, action="append")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--rules")
    parser.add_argument("--log")
    parser.add_argument("--delay-ms", type=float, default=0)
    args = parser.parse_args()
    port = start([("127.0.0.1", p) for p in args.upstream_port], args.cert, args.key, args.ca,
                 args.rules, args.log, args.delay_ms)
    print(f"READY port={port}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
