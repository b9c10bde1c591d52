#!/usr/bin/env python3
"""Several S3 test peers behind one front, for benchmarks only.

The test peer (tests/peers/s3_peer.py: moto over TLS, signatures checked) is
one Python process: under its interpreter lock it answers about a hundred
PUTs a second, so a client that keeps many requests in flight only waits on
it. This runs N of them ("shards"), each with the same bucket contents model
and the same user and access key, behind F front processes that listen on
one port (SO_REUSEPORT) and hold every request --delay-ms before answering,
as fault_proxy.py --delay-ms does:

- an object request (any method on /bucket/key, multipart parts included)
  goes unchanged to the shard chosen by a stable hash of bucket and key, so
  the shard checks its signature;
- a bucket listing (ListObjects v1 or v2: prefix, delimiter, marker,
  start-after, continuation-token, max-keys, encoding-type, fetch-owner) is
  answered by the front: it checks the client's signature itself (the same
  computation as moto's), asks every shard for a page after the same point
  with requests it signs with the shared key, and merges the pages in key
  order; its continuation tokens carry the last key, so any front process
  can take the next page;
- any other bucket request (create, location, multi-object delete, ...)
  goes unchanged to every shard; the first failure, else the first shard's
  reply, is the answer.

Each front process keeps, per client connection, a kept-alive connection to
every shard (fault_proxy.Upstream).

Run: s3_shards.py --shards N [--fronts F] [--delay-ms D] --cert C --key K
--ca CA. It prints

    READY port=<front port> proxy=0 access=<key id> secret=<secret> peers=<pid,...> fronts=<pid,...>

and answers the test peer's commands on its standard input (LIST and CLEAR
over all shards, DELETE on the key's shard) until its standard input closes.
"""
import argparse
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

LISTING_PARAMETERS = {"list-type", "prefix", "delimiter", "marker", "max-keys",
                      "continuation-token", "start-after", "encoding-type", "fetch-owner"}
# Sorts after every character a key may hold: the point just past every key
# that begins with a given prefix.
PAST_EVERY_KEY = "\U0010ffff"
REGION = "us-east-1"


def shard_of(bucket, key, count):
    return zlib.crc32(f"{bucket}/{key}".encode()) % count


# ---------------------------------------------------------------- shard --

def run_shard(args):
    """One moto peer; its user's key is replaced by the shared one."""
    import s3_peer
    s3_peer.sign_over_raw_target()
    port = s3_peer.start_moto(args.cert, args.key)
    access, secret = s3_peer.make_test_user(port, args.ca)
    if args.access:
        from moto.core.models import DEFAULT_ACCOUNT_ID
        from moto.iam.models import iam_backends
        backend = iam_backends[DEFAULT_ACCOUNT_ID]["aws"]
        key = backend.get_user("krels3-test").access_keys[0]
        backend.access_keys.pop(key.physical_resource_id, None)
        key.access_key_id, key.secret_access_key = args.access, args.secret
        backend.access_keys[key.physical_resource_id] = key
        access, secret = args.access, args.secret
    print(f"READY port={port} access={access} secret={secret}", flush=True)
    s3_peer.serve_commands()


# ---------------------------------------------------------------- front --

def split_target(target):
    """(bucket, key, query pairs) of a path-style request target; the key
    decoded, "" for a bucket request."""
    path, _, query = target.partition("?")
    bucket, _, key = path.lstrip("/").partition("/")
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    return urllib.parse.unquote(bucket), urllib.parse.unquote(key), pairs


def head_fields(head):
    fields = {}
    for line in head[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        fields[name.strip()] = value.strip()
    return fields


class Signer:
    """Signature version 4 as moto checks it (botocore's S3 signer over the
    raw request target)."""

    def __init__(self, access, secret):
        from botocore.credentials import Credentials
        self.access = access
        self.credentials = Credentials(access, secret)

    def _auth(self):
        from botocore.auth import S3SigV4Auth
        return S3SigV4Auth(self.credentials, "s3", REGION)

    def client_signature_holds(self, method, target, head):
        """True when the request carries a valid signature of the shared key."""
        from botocore.awsrequest import AWSRequest
        fields = head_fields(head)
        authorization = next((v for k, v in fields.items() if k.lower() == "authorization"), "")
        found = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/[^,]*, ?SignedHeaders=([^,]+), ?"
                         r"Signature=([0-9a-f]+)", authorization)
        if not found or found.group(1) != self.access:
            return False
        signed = found.group(2).split(";")
        headers = {k: v for k, v in fields.items() if k.lower() in signed}
        host = next((v for k, v in fields.items() if k.lower() == "host"), "")
        request = AWSRequest(method=method, url=f"https://{host}{target}", data=b"", headers=headers)
        request.context["timestamp"] = next(v for k, v in fields.items() if k.lower() == "x-amz-date")
        auth = self._auth()
        canonical = auth.canonical_request(request)
        return auth.signature(auth.string_to_sign(request, canonical), request) == found.group(3)

    def signed_get(self, host, path, query):
        """The head lines of a signed GET of path?query."""
        from botocore.awsrequest import AWSRequest
        target = path + "?" + "&".join(f"{urllib.parse.quote(k, safe='-_.~')}="
                                       f"{urllib.parse.quote(v, safe='-_.~')}"
                                       for k, v in sorted(query.items()))
        request = AWSRequest(method="GET", url=f"https://{host}{target}", data=b"",
                             headers={"Host": host})
        self._auth().add_auth(request)
        lines = [f"GET {target} HTTP/1.1".encode()]
        lines += [f"{k}: {v}".encode() for k, v in request.headers.items()]
        return lines


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def xml_unescape(text):
    return (text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')
            .replace("&apos;", "'").replace("&amp;", "&"))


class Entry:
    """A key or a common prefix of a listing: its decoded name, and its XML
    element with the name URL-encoded (as the shards were asked)."""

    def __init__(self, name, element, tag):
        self.name, self.element, self.tag = name, element, tag

    def render(self, url_encoded):
        if url_encoded:
            return self.element
        return re.sub(f"<{self.tag}>[^<]*</{self.tag}>",
                      lambda _: f"<{self.tag}>{xml_text(self.name)}</{self.tag}>", self.element, count=1)


def parse_page(body):
    """(entries, truncated) of a shard's listing page (encoding-type=url)."""
    text = body.decode()
    entries = []
    for element in re.findall(r"<Contents>.*?</Contents>", text, re.S):
        name = re.search(r"<Key>([^<]*)</Key>", element).group(1)
        entries.append(Entry(urllib.parse.unquote(xml_unescape(name)), element, "Key"))
    for element in re.findall(r"<CommonPrefixes>.*?</CommonPrefixes>", text, re.S):
        name = re.search(r"<Prefix>([^<]*)</Prefix>", element).group(1)
        entries.append(Entry(urllib.parse.unquote(xml_unescape(name)), element, "Prefix"))
    truncated = re.search(r"<IsTruncated>true</IsTruncated>", text) is not None
    return entries, truncated


def error_reply(status, reason, code, message):
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message><RequestId>front</RequestId></Error>").encode()
    return (f"HTTP/1.1 {status} {reason}".encode(), body)


class Front:
    def __init__(self, shard_ports, signer, delay):
        self.shard_ports = shard_ports
        self.signer = signer
        self.delay = delay

    def serve_connection(self, conn, context):
        import fault_proxy
        upstreams = [fault_proxy.Upstream(("127.0.0.1", p), context) for p in self.shard_ports]
        stream = conn.makefile("rb")
        try:
            while True:
                head = fault_proxy.read_request(stream)
                if head is None:
                    break
                method, target = (w.decode() for w in head[0].split(b" ")[0:2])
                if (fault_proxy.header_value(head, b"expect") or b"").lower() == b"100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                length = int(fault_proxy.header_value(head, b"content-length") or 0)
                body = stream.read(length) if length else b""
                if self.delay > 0:
                    time.sleep(self.delay)
                reply_head, reply_body = self.answer(upstreams, method, target, head, body)
                dropped = (b"connection:", b"transfer-encoding:") if method == "HEAD" else \
                    (b"connection:", b"content-length:", b"transfer-encoding:")
                lines = [l for l in reply_head.split(b"\r\n") if not l.lower().startswith(dropped)]
                if method != "HEAD":
                    lines.append(b"Content-Length: %d" % len(reply_body))
                conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + reply_body)
        except (OSError, ValueError, IndexError):
            pass
        finally:
            for upstream in upstreams:
                upstream.close()
            try:
                conn.close()
            except OSError:
                pass

    def answer(self, upstreams, method, target, head, body):
        bucket, key, pairs = split_target(target)
        if key:
            return upstreams[shard_of(bucket, key, len(upstreams))].exchange(method, head, body)
        if method == "GET" and {k for k, _ in pairs} <= LISTING_PARAMETERS:
            return self.listing(upstreams, target, head, bucket, dict(pairs))
        replies = [u.exchange(method, head, body) for u in upstreams]
        for reply_head, reply_body in replies:
            if not reply_head.split(b" ")[1].startswith(b"2"):
                return reply_head, reply_body
        return replies[0]

    def shard_page(self, upstream, bucket, query):
        host = f"localhost:{upstream.address[1]}"
        head = self.signer.signed_get(host, "/" + urllib.parse.quote(bucket), query)
        reply_head, reply_body = upstream.exchange("GET", head, b"")
        if not reply_head.split(b" ")[1].startswith(b"2"):
            return None, (reply_head, reply_body)
        return parse_page(reply_body), None

    def listing(self, upstreams, target, head, bucket, q):
        if not self.signer.client_signature_holds("GET", target, head):
            return error_reply(403, "Forbidden", "SignatureDoesNotMatch",
                               "The request signature we calculated does not match the signature you provided.")
        v2 = q.get("list-type") == "2"
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        url_encoded = q.get("encoding-type") == "url"
        max_keys = min(int(q.get("max-keys", "1000")), 1000)
        token = q.get("continuation-token", "")
        if v2:
            after = bytes.fromhex(token[1:]).decode() if token else q.get("start-after", "")
        else:
            after = q.get("marker", "")
        page, truncated = self.merged_page(upstreams, bucket, prefix, delimiter, after, max_keys,
                                           q.get("fetch-owner", "true" if not v2 else ""))
        if isinstance(page, tuple):  # a shard's failure
            return page
        enc = (lambda s: urllib.parse.quote(s)) if url_encoded else xml_text
        parts = ['<?xml version="1.0" encoding="UTF-8"?>\n'
                 '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
                 f"<Name>{xml_text(bucket)}</Name><Prefix>{enc(prefix)}</Prefix>"]
        if v2:
            parts.append(f"<KeyCount>{len(page)}</KeyCount>")
            if token:
                parts.append(f"<ContinuationToken>{token}</ContinuationToken>")
            elif "start-after" in q:
                parts.append(f"<StartAfter>{enc(q['start-after'])}</StartAfter>")
        else:
            parts.append(f"<Marker>{enc(after)}</Marker>")
        parts.append(f"<MaxKeys>{max_keys}</MaxKeys>")
        if delimiter:
            parts.append(f"<Delimiter>{enc(delimiter)}</Delimiter>")
        if url_encoded:
            parts.append("<EncodingType>url</EncodingType>")
        parts.append(f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>")
        if truncated and page:
            last = page[-1].name
            if v2:
                parts.append(f"<NextContinuationToken>k{last.encode().hex()}</NextContinuationToken>")
            else:
                parts.append(f"<NextMarker>{enc(last)}</NextMarker>")
        parts += [e.render(url_encoded) for e in page if e.tag == "Key"]
        parts += [e.render(url_encoded) for e in page if e.tag == "Prefix"]
        parts.append("</ListBucketResult>")
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/xml", "".join(parts).encode()

    def merged_page(self, upstreams, bucket, prefix, delimiter, after, max_keys, fetch_owner):
        """Up to max_keys entries after `after`, in key order over all
        shards, and whether more follow. A common prefix counts once; when
        `after` is one, none of its keys follows it."""
        skip_through = after
        if delimiter and after.startswith(prefix) and delimiter in after[len(prefix):]:
            rest = after[len(prefix):]
            skip_through = prefix + rest[:rest.index(delimiter) + len(delimiter)] + PAST_EVERY_KEY
        while True:
            query = {"list-type": "2", "prefix": prefix, "max-keys": str(max_keys),
                     "encoding-type": "url"}
            if delimiter:
                query["delimiter"] = delimiter
            if skip_through:
                query["start-after"] = skip_through
            if fetch_owner:
                query["fetch-owner"] = "true"
            merged = {}
            bound = None  # past this, a truncated shard may hold keys not seen yet
            for upstream in upstreams:
                result, failure = self.shard_page(upstream, bucket, query)
                if failure:
                    return failure, False
                entries, truncated = result
                for entry in entries:
                    if entry.name > skip_through:
                        merged.setdefault(entry.name, entry)
                if truncated and entries:
                    last = max(e.name for e in entries)
                    bound = last if bound is None else min(bound, last)
            names = sorted(n for n in merged if bound is None or n <= bound)
            page = [merged[n] for n in names[:max_keys]]
            more = len(names) > max_keys or bound is not None
            if page or not more:
                return page, more
            skip_through = bound


def run_front(args):
    import fault_proxy  # noqa: F401  (fails early when the path is wrong)
    signer = Signer(args.access, args.secret)
    front = Front(args.shard_port, signer, args.delay_ms / 1000.0)
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(args.cert, args.key)
    upstream_context = ssl.create_default_context(cafile=args.ca)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(256)

    def accept_loop():
        while True:
            raw, _ = listener.accept()

            def handle(raw=raw):
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    conn = server_context.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError):
                    raw.close()
                    return
                front.serve_connection(conn, upstream_context)
            threading.Thread(target=handle, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(f"READY port={args.port}", flush=True)
    sys.stdin.read()


# ------------------------------------------------------------- launcher --

def start_child(argv):
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + argv,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return child


def ready_fields(child):
    line = child.stdout.readline()
    if not line.startswith("READY"):
        raise RuntimeError("a shard or front did not start")
    return dict(w.split("=", 1) for w in line.split()[1:])


def ask(child, command):
    child.stdin.write(command + "\n")
    child.stdin.flush()
    return child.stdout.readline().split()


def run_launcher(args):
    tls = ["--cert", args.cert, "--key", args.key, "--ca", args.ca]
    first = start_child(["shard"] + tls)
    fields = ready_fields(first)
    access, secret = fields["access"], fields["secret"]
    others = [start_child(["shard", "--access", access, "--secret", secret] + tls)
              for _ in range(args.shards - 1)]
    shards = [first] + others
    ports = [fields["port"]] + [ready_fields(s)["port"] for s in others]
    # The port the fronts share, held (bound, not listening) until they listen.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    front_argv = ["front", "--port", str(port), "--delay-ms", str(args.delay_ms),
                  "--access", access, "--secret", secret] + tls
    for p in ports:
        front_argv += ["--shard-port", p]
    fronts = [start_child(front_argv) for _ in range(args.fronts)]
    for f in fronts:
        ready_fields(f)
    holder.close()
    print(f"READY port={port} proxy=0 access={access} secret={secret} "
          f"peers={','.join(str(s.pid) for s in shards)} "
          f"fronts={','.join(str(f.pid) for f in fronts)}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 3 and words[0] == "LIST":
            keys = sorted(k for s in shards for k in ask(s, line.strip())[1:])
            print(" ".join(["KEYS"] + keys), flush=True)
        elif len(words) == 2 and words[0] == "CLEAR":
            print(f"CLEARED {sum(int(ask(s, line.strip())[1]) for s in shards)}", flush=True)
        elif len(words) == 3 and words[0] == "DELETE":
            print(" ".join(ask(shards[shard_of(words[1], words[2], len(shards))], line.strip())),
                  flush=True)
        else:
            print("UNKNOWN", flush=True)
    for child in shards + fronts:
        child.stdin.close()
    for child in shards + fronts:
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", nargs="?", default="launcher", choices=["launcher", "shard", "front"])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--fronts", type=int, default=4)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--access")
    parser.add_argument("--secret")
    parser.add_argument("--port", type=int)
    parser.add_argument("--shard-port", type=int, action="append")
    args = parser.parse_args()
    {"launcher": run_launcher, "shard": run_shard, "front": run_front}[args.role](args)


if __name__ == "__main__":
    main()
