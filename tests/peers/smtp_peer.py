#!/usr/bin/python3
"""An SMTP server for the tests, on aiosmtpd (Debian python3-aiosmtpd).

Every message is kept as it arrived: <out>/msg-N.eml holds the raw bytes
and <out>/msg-N.json the envelope (sender, recipients, whether the session
was encrypted, the login used).

    smtp_peer.py --out DIR [--cert C --key K [--implicit-tls]]
                 [--user U --password P] [--stall SECONDS]
                 [--stall-answer SECONDS]

With --cert the server offers STARTTLS and takes no mail before it (with
--implicit-tls the connection is TLS from the start); with --user it
demands AUTH (over TLS only, when it has TLS) with that login. With
--stall it holds its answer to each recipient that long, after it has
created <out>/stalled: a slow server that has not seen the message yet, so
a client that goes away meanwhile leaves no message. With --stall-answer
it keeps each whole message as it arrives, creates <out>/answer-stalled
and holds its answer to it that long: a server that has taken the message
and delivers it whatever the client does next. It prints
"READY port=<port>" and serves until its standard input closes.
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Keeper:
    def __init__(self, out, stall=0, stall_answer=0):
        self.out = out
        self.count = 0
        self.stall = stall
        self.stall_answer = stall_answer

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.stall > 0:
            open(os.path.join(self.out, "stalled"), "w").close()
            await asyncio.sleep(self.stall)
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.out, "msg-%d" % self.count)
        with open(stem + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        login = getattr(session, "auth_data", None)
        if isinstance(login, LoginPassword):
            login = login.login
        if isinstance(login, bytes):
            login = login.decode()
        with open(stem + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "tls": session.ssl is not None, "login": login}, f)
        if self.stall_answer > 0:
            open(os.path.join(self.out, "answer-stalled"), "w").close()
            await asyncio.sleep(self.stall_answer)
        return "250 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--implicit-tls", action="store_true")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--stall", type=float, default=0)
    ap.add_argument("--stall-answer", type=float, default=0)
    args = ap.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)

    options = {"hostname": "127.0.0.1", "port": free_port()}
    if args.user:
        options.update(authenticator=authenticate, auth_required=True,
                       auth_require_tls=context is not None)
    if context is not None and args.implicit_tls:
        options["ssl_context"] = context
    elif context is not None:
        options.update(tls_context=context, require_starttls=True)
    controller = Controller(Keeper(args.out, args.stall, args.stall_answer), **options)
    controller.start()
    print("READY port=%d" % controller.port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
