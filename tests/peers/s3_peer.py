#!/usr/bin/env python3
"""An S3 test peer: moto's server over TLS on a free loopback port, with
signature checks on, and optionally the fault-injecting proxy in front.

It prints one line when it is ready:

    READY port=<moto port> proxy=<proxy port or 0> access=<key id> secret=<secret>

and serves until its standard input closes (the test that started it ends),
so it never outlives the test. Meanwhile it reads commands from its standard
input, one a line, and answers each with one line:

    SEED <bucket> <prefix> <count>   stores <count> one-byte objects named
                                     <prefix> and the 64-digit index, straight
                                     into the store (fast fixtures) -> SEEDED
    LIST <bucket> <prefix>           the keys that begin with <prefix>
                                     -> KEYS <key> <key> ... (none when the
                                     bucket does not exist)
    DELETE <bucket> <key>            -> DELETED, or MISSING
    FLIP <bucket> <key> <offset>     flips one bit of the object's byte at
                                     <offset> (a bad sector, bit rot)
                                     -> FLIPPED, or MISSING
    CLEAR <bucket>                   deletes every object of the bucket
                                     (benchmark rounds) -> CLEARED <count>
    SAVE <bucket> <key> <path>       writes the object's bytes to the local
                                     file <path> -> SAVED, or MISSING
    PUT <bucket> <key> <path>        stores the local file <path> as the
                                     object, behind the client's back -> PUT
    STAMP <bucket> <key>             when the object was last written, to the
                                     microsecond -> STAMP <time>, or MISSING

Authentication: INITIAL_NO_AUTH_ACTION_COUNT lets exactly the three IAM
calls that make the test user through moto's own API pass unsigned; every
request after them must carry a valid AWS signature of that user.
"""
import argparse
import os
import socket
import ssl
import sys
import threading

IAM_SETUP_CALLS = 3
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(IAM_SETUP_CALLS)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def free_listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


def sign_over_raw_target():
    """Moto rebuilds the canonical request of a signature from the decoded
    URL, which turns %25, %2B and %2F back into "%", "+" and "/"; S3 itself
    signs the path and query as they were sent. Let moto's check see the raw
    request target, so that keys with "%" and prefixes with "/" are judged as
    S3 would judge them."""
    from urllib.parse import urlsplit, urlunsplit
    from moto.core.authorization import ActionAuthenticatorMixin
    from moto.core.responses import BaseResponse

    setup_class = BaseResponse.setup_class

    def keep_raw_target(self, request, full_url, headers, *args, **kwargs):
        environ = getattr(request, "environ", None) or {}
        self._raw_target = environ.get("RAW_URI") or environ.get("REQUEST_URI")
        return setup_class(self, request, full_url, headers, *args, **kwargs)

    check = ActionAuthenticatorMixin._authenticate_and_authorize_action

    def check_raw(self, *args, **kwargs):
        raw = getattr(self, "_raw_target", None)
        if not raw:
            return check(self, *args, **kwargs)
        decoded = self.uri
        parts = urlsplit(decoded)
        self.uri = urlunsplit((parts.scheme, parts.netloc, "", "", "")) + raw
        try:
            return check(self, *args, **kwargs)
        finally:
            self.uri = decoded

    BaseResponse.setup_class = keep_raw_target
    ActionAuthenticatorMixin._authenticate_and_authorize_action = check_raw


def cache_module_list():
    """moto finds the backend of every request by listing its own package
    folder (a few hundred stat calls) under a lock that all requests share,
    which made each request cost milliseconds and held the others up. The
    folder does not change while the peer runs: list it once."""
    from moto import backends
    modules = tuple(backends.list_of_moto_modules())
    backends.list_of_moto_modules = lambda: modules


def start_moto(cert, key):
    import logging
    from werkzeug.serving import make_server
    from moto.moto_server.werkzeug_app import (
        DomainDispatcherApplication, create_backend_app)

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    cache_module_list()
    listener = free_listener()
    port = listener.getsockname()[1]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    app = DomainDispatcherApplication(create_backend_app)
    server = make_server("127.0.0.1", port, app, threaded=True,
                         ssl_context=context, fd=listener.fileno())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return port


def iam_call(port, ca, params):
    """One unsigned IAM query call (moto routes it by the credential scope)."""
    import http.client
    import urllib.parse
    import xml.etree.ElementTree as ET
    params = dict(params, Version="2010-05-08")
    body = urllib.parse.urlencode(params)
    conn = http.client.HTTPSConnection("localhost", port,
                                       context=ssl.create_default_context(cafile=ca))
    conn.request("POST", "/", body, {
        "Content-Type": "application/x-www-form-urlencoded",
        "Authorization": "AWS4-HMAC-SHA256 Credential=setup/20240101/us-east-1/iam/"
                         "aws4_request, SignedHeaders=host, Signature=0",
    })
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    if reply.status != 200:
        raise RuntimeError(f"IAM {params['Action']}: {reply.status} {data!r}")
    return {el.tag.split("}")[-1]: el.text for el in ET.fromstring(data).iter()}


def make_test_user(port, ca):
    """The three unsigned calls: the user, its policy and its access key."""
    iam_call(port, ca, {"Action": "CreateUser", "UserName": "krels3-test"})
    iam_call(port, ca, {
        "Action": "PutUserPolicy", "UserName": "krels3-test", "PolicyName": "s3-all",
        "PolicyDocument": '{"Version":"2012-10-17","Statement":[{"Effect":"Allow",'
                          '"Action":"s3:*","Resource":"*"}]}'})
    made = iam_call(port, ca, {"Action": "CreateAccessKey", "UserName": "krels3-test"})
    return made["AccessKeyId"], made["SecretAccessKey"]


def seed(bucket, prefix, count):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    for i in range(count):
        backend.put_object(bucket, f"{prefix}{i:064d}", b"b")


def list_keys(bucket, prefix):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    try:
        keys = list(backend.get_bucket(bucket).keys.keys())
    except Exception:  # no such bucket
        return []
    return sorted(k for k in keys if k.startswith(prefix))


def delete_key(bucket, key):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    try:
        backend.delete_object(bucket, key)
    except Exception:  # no such bucket or key
        return False
    return True


def flip_byte(bucket, key, offset):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    try:
        value = bytearray(backend.get_object(bucket, key).value)
    except Exception:  # no such bucket or key
        return False
    if offset >= len(value):
        return False
    value[offset] ^= 0x10
    backend.put_object(bucket, key, bytes(value))
    return True


def save_object(bucket, key, path):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    try:
        value = backend.get_object(bucket, key).value
    except Exception:  # no such bucket or key
        return False
    with open(path, "wb") as out:
        out.write(value)
    return True


def object_stamp(bucket, key):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    try:
        return backend.get_object(bucket, key).last_modified.isoformat()
    except Exception:  # no such bucket or key
        return None


def put_object(bucket, key, path):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    with open(path, "rb") as source:
        backend.put_object(bucket, key, source.read())


def clear_bucket(bucket):
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    try:
        keys = list(backend.get_bucket(bucket).keys.keys())
    except Exception:  # no such bucket
        return 0
    for key in keys:
        backend.delete_object(bucket, key)
    return len(keys)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--proxy-rules", help="rule file of the fault proxy; "
                        "starts the proxy when given")
    parser.add_argument("--proxy-log", help="request log of the fault proxy")
    parser.add_argument("--proxy-delay-ms", type=float, default=0,
                        help="milliseconds the proxy holds every request; "
                        "starts the proxy when given")
    args = parser.parse_args()

    sign_over_raw_target()
    port = start_moto(args.cert, args.key)
    access, secret = make_test_user(port, args.ca)
    proxy_port = 0
    if args.proxy_rules or args.proxy_delay_ms > 0:
        import fault_proxy
        proxy_port = fault_proxy.start(("127.0.0.1", port), args.cert, args.key,
                                       args.ca, args.proxy_rules, args.proxy_log,
                                       args.proxy_delay_ms)
    print(f"READY port={port} proxy={proxy_port} access={access} secret={secret}",
          flush=True)
    serve_commands()


def answer(words):
    """The one-line answer to one command of the standard input."""
    if len(words) == 4 and words[0] == "SEED":
        seed(words[1], words[2], int(words[3]))
        return "SEEDED"
    if len(words) == 3 and words[0] == "LIST":
        return " ".join(["KEYS"] + list_keys(words[1], words[2]))
    if len(words) == 3 and words[0] == "DELETE":
        return "DELETED" if delete_key(words[1], words[2]) else "MISSING"
    if len(words) == 4 and words[0] == "FLIP":
        return "FLIPPED" if flip_byte(words[1], words[2], int(words[3])) else "MISSING"
    if len(words) == 4 and words[0] == "SAVE":
        return "SAVED" if save_object(words[1], words[2], words[3]) else "MISSING"
    if len(words) == 4 and words[0] == "PUT":
        put_object(words[1], words[2], words[3])
        return "PUT"
    if len(words) == 3 and words[0] == "STAMP":
        stamp = object_stamp(words[1], words[2])
        return f"STAMP {stamp}" if stamp else "MISSING"
    if len(words) == 2 and words[0] == "CLEAR":
        return f"CLEARED {clear_bucket(words[1])}"
    return "UNKNOWN"


def serve_commands():
    """Answers commands until the test closes our standard input."""
    for line in sys.stdin:
        print(answer(line.split()), flush=True)


if __name__ == "__main__":
    main()
