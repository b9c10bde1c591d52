#!/usr/bin/env python3
"""A small TLS proxy that injects faults in front of an HTTPS server.

Standard library only. It reads each request whole, looks it up in a rule
file and either forwards it to the upstream server unchanged or answers
with a fault:

    [{"method": "PUT", "path": "/bucket/key", "action": "503", "count": 1}, ...]

"method" and "path" (a substring of the request target) are optional; a rule
applies while its count is above 0, and each use lowers the count (the file
is rewritten). Actions:

    503       a "503 Slow Down" reply with the S3 error code SlowDown
    500       a "500 Internal Server Error" reply (InternalError)
    403       a "403 Forbidden" reply (AccessDenied)
    reset     the connection is reset (TCP RST) without a reply
    truncate  the upstream reply is forwarded with half of its body, then
              the connection is closed
    stall     the request is held for "seconds" (default 60) and then
              forwarded, unless the client goes away first: a transfer that
              stays in progress
    endless-list
              a listing page (ListObjectsV2) of one new object that says
              more follows, under a new continuation token each time, or
              always under "token" when the rule gives one: a store whose
              listing never ends

Every request is appended to the log file as "<method> <target> <action>",
the action being "forward" when no rule applied.

Run alone: fault_proxy.py --upstream-port P --cert C --key K --ca CA
--rules FILE [--log FILE]; it prints "READY port=<port>" and serves until
its standard input closes.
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


def pick_rule(rules_path, method, target):
    """Returns the action for the request and the rule that gave it."""
    with _lock:
        try:
            with open(rules_path) as f:
                rules = json.load(f)
        except (OSError, ValueError):
            return "forward", {}
        for rule in rules:
            if rule.get("count", 0) <= 0:
                continue
            if rule.get("method") and rule["method"] != method:
                continue
            if rule.get("path") and rule["path"] not in target:
                continue
            rule["count"] -= 1
            tmp = rules_path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(rules, f)
            os.replace(tmp, rules_path)
            return rule["action"], rule
    return "forward", {}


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


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def forward(upstream, upstream_context, head, body):
    """Sends the request upstream and returns its whole reply (head, body)."""
    with socket.create_connection(upstream) as raw:
        with upstream_context.wrap_socket(raw, server_hostname="localhost") as up:
            lines = [l for l in head
                     if not l.lower().startswith((b"expect:", b"connection:"))]
            lines.append(b"Connection: close")
            up.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + body)
            reply = b""
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                reply += chunk
    reply_head, _, reply_body = reply.partition(b"\r\n\r\n")
    return reply_head, reply_body


def serve_connection(conn, upstream, upstream_context, rules_path, log_path):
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
            action, rule = pick_rule(rules_path, method, target)
            log_request(log_path, method, target, action)
            if action == "stall" and client_gone(conn, float(rule.get("seconds", 60))):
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
            reply_head, reply_body = forward(upstream, upstream_context, head, body)
            lines = [l for l in reply_head.split(b"\r\n")
                     if not l.lower().startswith((b"connection:", b"content-length:",
                                                  b"transfer-encoding:"))]
            lines.append(b"Content-Length: %d" % len(reply_body))
            if action == "truncate":
                conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + reply_body[:len(reply_body) // 2])
                reset(conn)
                return
            conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + reply_body)
    except (OSError, ValueError, IndexError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def start(upstream, cert, key, ca, rules_path, log_path):
    """Starts the proxy on a free loopback port; returns the port."""
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    upstream_context = ssl.create_default_context(cafile=ca)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept_loop():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            def handle(raw=raw):
                try:
                    conn = server_context.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError):
                    raw.close()
                    return
                serve_connection(conn, upstream, upstream_context, rules_path, log_path)
            threading.Thread(target=handle, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    port = start(("127.0.0.1", args.upstream_port), args.cert, args.key, args.ca,
                 args.rules, args.log)
    print(f"READY port={port}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
