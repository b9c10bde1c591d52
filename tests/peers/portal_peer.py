#!/usr/bin/env python3
"""A web portal for the tests: it takes the engine's status posts.

Standard library only. It answers every POST and PATCH with "201 Created"
and appends one JSON line per request to the log file, in the order the
requests arrived:

    {"seq": 1, "method": "POST", "path": "/connection/", "auth": "Basic ...",
     "fields": {"tran_ver": "1", ...}, "time": 1767225600.5}

Fault rules, read from the rules file at every request (a list; the first
rule that matches applies while its count is above 0, and each use lowers
it; the file is rewritten):

    [{"method": "PATCH", "path": "/connection/", "action": "503", "count": 1}]

"method" and "path" (a substring of the request path) are optional; a rule
without "count" applies for ever. Actions:

    500, 503   that status, and the request counts as not taken
    delay      answer after "seconds" (default 1)
    stall      hold the request for "seconds" (default 600) or until the
               client goes away, then close without an answer

With --cert and --key it serves HTTPS, else plain HTTP. It prints
"READY port=<port>" and serves until its standard input closes.
"""
import json
import os
import threading
import time

from peer_tls import QuietHandler, Server, common_arguments, parse_form, serve

_lock = threading.Lock()
_seq = [0]


def take_rule(rules_path, method, path):
    """The action that applies to the request, or None; counts are used up."""
    if not rules_path:
        return None
    with _lock:
        try:
            with open(rules_path) as f:
                rules = json.load(f)
        except (OSError, ValueError):
            return None
        for rule in rules:
            if rule.get("method") and rule["method"] != method:
                continue
            if rule.get("path") and rule["path"] not in path:
                continue
            if "count" in rule:
                if rule["count"] <= 0:
                    continue
                rule["count"] -= 1
                with open(rules_path + ".tmp", "w") as f:
                    json.dump(rules, f)
                os.replace(rules_path + ".tmp", rules_path)
            return rule
    return None


class Handler(QuietHandler):
    def record(self, body):
        with _lock:
            _seq[0] += 1
            line = {"seq": _seq[0], "method": self.command, "path": self.path,
                    "auth": self.headers.get("Authorization", ""),
                    "fields": parse_form(body), "time": time.time()}
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(line) + "\n")

    def handle_post(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        self.record(body)
        rule = take_rule(self.server.rules_path, self.command, self.path)
        action = rule.get("action") if rule else None
        if action in ("500", "503"):
            self.answer(int(action), '{"error": "try again"}')
            return
        if action == "delay":
            time.sleep(float(rule.get("seconds", 1)))
        if action == "stall":
            self.stall(rule.get("seconds", 600))
            return
        self.answer(201, '{"ok": true}')

    do_POST = handle_post
    do_PATCH = handle_post


def main():
    args = common_arguments("rules")

    server = Server(("127.0.0.1", 0), Handler)
    server.log_path = args.log
    server.rules_path = args.rules
    serve(server, args.cert, args.key)


if __name__ == "__main__":
    main()
