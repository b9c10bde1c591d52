#!/usr/bin/env python3
"""A management portal for the tests: check-ins, result uploads, crash reports.

Standard library only. Replies come from a script file (a JSON list read at
every request; the first entry is used up and the file rewritten), one per
check-in ("/rm/") or result upload ("/rmj/<id>/"):

    [{"checkstring": "$$EOC$$", "command": "CMDLINE", "argc": 1,
      "argv": ["-upload"], "ID": 7, "sleep": 1}]

An entry may be a plain string instead of an object: it is sent as it
stands (for malformed replies). An entry {"status": 503} answers with that
status; {"stall": 30} holds the request that many seconds (or until the
client goes away) and closes without an answer. With the script empty the
answer is {"checkstring": "$$EOC$$", "command": "NO-OP", "sleep": 1}.
Crash reports ("/crash_report/") are answered with {"ok": true}.

Every request is appended to the log file as one JSON line, in order:

    {"seq": 1, "path": "/rm/", "body": "APIversion=1&...", "fields": {...}}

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
NO_OP = {"checkstring": "$$EOC$$", "command": "NO-OP", "sleep": 1}


def take_reply(script_path):
    if not script_path:
        return NO_OP
    with _lock:
        try:
            with open(script_path) as f:
                script = json.load(f)
        except (OSError, ValueError):
            return NO_OP
        if not script:
            return NO_OP
        entry = script.pop(0)
        with open(script_path + ".tmp", "w") as f:
            json.dump(script, f)
        os.replace(script_path + ".tmp", script_path)
        return entry


class Handler(QuietHandler):
    def record(self, body):
        with _lock:
            _seq[0] += 1
            line = {"seq": _seq[0], "path": self.path, "body": body, "fields": parse_form(body),
                    "time": time.time()}
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(line) + "\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        self.record(body)
        if self.path.endswith("/crash_report/"):
            self.answer(200, '{"ok": true}')
            return
        entry = take_reply(self.server.script_path)
        if isinstance(entry, str):
            self.answer(200, entry)
            return
        if "status" in entry:
            self.answer(int(entry["status"]), '{"error": "try again"}')
            return
        if "stall" in entry:
            self.stall(entry["stall"])
            return
        self.answer(200, json.dumps(entry))


def main():
    args = common_arguments("script")

    server = Server(("127.0.0.1", 0), Handler)
    server.log_path = args.log
    server.script_path = args.script
    serve(server, args.cert, args.key)


if __name__ == "__main__":
    main()
