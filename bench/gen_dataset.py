#!/usr/bin/env python3
"""Deterministic benchmark data for the backup benchmark.

    gen_dataset.py create FOLDER [--scale S]   make the data set
    gen_dataset.py edit FOLDER                 apply the edits of the third run
    gen_dataset.py folder FOLDER --files N     one folder of N small files
    gen_dataset.py tree FOLDER --files N       N small files in N/100 folders
    gen_dataset.py tree-edit FOLDER            the edits of a tree's third run

The set mixes many small files, medium files and large files, with text-like
(compressible) and random content, and runs of zeros. The edit inserts bytes
near the start of the large files, appends to medium files, rewrites part of
some small files, deletes some and adds new ones. The same seed gives the
same bytes on every machine.
"""
import argparse
import os
import random

WORDS = None


def words(rng):
    global WORDS
    if WORDS is None:
        letters = "abcdefghijklmnopqrstuvwxyz"
        WORDS = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(4000)]
    return WORDS


def text_bytes(rng, n):
    """Text-like bytes: deflates to roughly a third."""
    vocab = words(rng)
    out = []
    size = 0
    while size < n:
        line = " ".join(rng.choices(vocab, k=12)) + "\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def mixed_bytes(rng, n):
    """Pieces of text, random bytes and zeros."""
    out = bytearray()
    while len(out) < n:
        kind = rng.random()
        piece = rng.randint(64 << 10, 2 << 20)
        if kind < 0.45:
            out += text_bytes(rng, piece)
        elif kind < 0.85:
            out += rng.randbytes(piece)
        else:
            out += bytes(piece)
    return bytes(out[:n])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# randbytes takes at most 2**31 - 1 bits a call: larger files (scale 2 and
# above) are drawn in pieces; smaller ones stay as they were.
RANDBYTES_PIECE = 1 << 27


def random_bytes(rng, n):
    if n < RANDBYTES_PIECE:
        return rng.randbytes(n)
    return b"".join(rng.randbytes(min(RANDBYTES_PIECE, n - at)) for at in range(0, n, RANDBYTES_PIECE))


def content(rng, kind, n):
    if kind == "text":
        return text_bytes(rng, n)
    if kind == "random":
        return random_bytes(rng, n)
    return mixed_bytes(rng, n)


def create(folder, scale):
    rng = random.Random(20240501)
    kinds = ["text", "random", "mixed"]
    for i in range(int(3000 * scale)):
        n = rng.randint(100, 64 << 10)
        write(f"{folder}/small/d{i % 40:02d}/f{i:05d}.dat", content(rng, kinds[i % 3], n))
    for i in range(int(40 * scale)):
        n = rng.randint(1 << 20, 8 << 20)
        write(f"{folder}/medium/m{i:03d}.bin", content(rng, kinds[i % 3], n))
    sizes = [(200 << 20, "text"), (150 << 20, "random"), (120 << 20, "mixed")]
    for i, (n, kind) in enumerate(sizes):
        write(f"{folder}/large/l{i}.img", content(rng, kind, int(n * scale)))
    # A copy of one medium file under another name (found again, not stored).
    with open(f"{folder}/medium/m000.bin", "rb") as f:
        write(f"{folder}/medium/copy-of-m000.bin", f.read())


def edit(folder):
    rng = random.Random(77)
    for name in sorted(os.listdir(f"{folder}/large")):
        path = f"{folder}/large/{name}"
        with open(path, "rb") as f:
            data = f.read()
        at = 4096 + rng.randint(0, 4096)
        write(path, data[:at] + rng.randbytes(1000) + data[at:])
    for name in sorted(os.listdir(f"{folder}/medium"))[:10]:
        with open(f"{folder}/medium/{name}", "ab") as f:
            f.write(text_bytes(rng, rng.randint(10 << 10, 2 << 20)))
    small = sorted(
        os.path.join(d, n) for d, _, files in os.walk(f"{folder}/small") for n in files)
    rng.shuffle(small)
    for path in small[:100]:
        os.remove(path)
    for path in small[100:200]:
        with open(path, "r+b") as f:
            f.seek(0)
            f.write(rng.randbytes(64))
    for i in range(100):
        write(f"{folder}/small/new/n{i:04d}.dat", text_bytes(rng, rng.randint(100, 64 << 10)))


def one_folder(folder, files):
    """N small text files in one folder, named as a mail folder's messages.
    Every 500th name is the upper-case twin of the one before it (names
    that differ only in case are two files), and every 100th entry is a
    symbolic link to the file before it."""
    rng = random.Random(20240527)
    pool = text_bytes(rng, 8 << 20)
    os.makedirs(f"{folder}/mail", exist_ok=True)
    for i in range(files):
        if i % 100 == 99:
            os.symlink(f"m{i - 1:06d}.eml", f"{folder}/mail/link{i:06d}")
            continue
        name = f"M{i - 1:06d}.eml" if i % 500 == 1 else f"m{i:06d}.eml"
        n = rng.randint(200, 4096)
        at = rng.randrange(len(pool) - n)
        with open(f"{folder}/mail/{name}", "wb") as f:
            f.write(b"Message %d\n" % i + pool[at:at + n])


def tree(folder, files):
    """N files of 1 to 4 KiB, 100 to a folder, as in a home folder: half
    text-like, half random."""
    rng = random.Random(20261214)
    pool = text_bytes(rng, 8 << 20)
    for i in range(files):
        n = rng.randint(1 << 10, 4 << 10)
        if i % 2 == 0:
            at = rng.randrange(len(pool) - n)
            data = pool[at:at + n]
        else:
            data = rng.randbytes(n)
        write(f"{folder}/t{i // 10000:02d}/d{i // 100:04d}/f{i:06d}.dat", data)


def tree_edit(folder):
    """Of every hundred files of a tree: one deleted, one partly rewritten,
    and one new file beside them."""
    rng = random.Random(78)
    files = sorted(
        os.path.join(d, n) for d, _, names in os.walk(folder) for n in names)
    for i, path in enumerate(files):
        if i % 100 == 7:
            os.remove(path)
        elif i % 100 == 53:
            with open(path, "r+b") as f:
                f.seek(0)
                f.write(rng.randbytes(64))
        elif i % 100 == 99:
            write(path[:-4] + ".new", text_bytes(rng, rng.randint(1 << 10, 4 << 10)))


def mixed(folder, files, scale):
    """A mixed set where small files are the majority: a tree of N small
    files beside the data set of `create` (its small, medium and large
    files) at the scale given."""
    tree(f"{folder}/tree", files)
    create(f"{folder}/set", scale)


def mixed_edit(folder):
    tree_edit(f"{folder}/tree")
    edit(f"{folder}/set")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["create", "edit", "folder", "tree", "tree-edit", "mixed", "mixed-edit"])
    parser.add_argument("folder")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--files", type=int, default=1000)
    args = parser.parse_args()
    if args.action == "create":
        create(args.folder, args.scale)
    elif args.action == "folder":
        one_folder(args.folder, args.files)
    elif args.action == "tree":
        tree(args.folder, args.files)
    elif args.action == "tree-edit":
        tree_edit(args.folder)
    elif args.action == "mixed":
        mixed(args.folder, args.files, args.scale)
    elif args.action == "mixed-edit":
        mixed_edit(args.folder)
    else:
        edit(args.folder)


if __name__ == "__main__":
    main()
