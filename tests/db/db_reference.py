#!/usr/bin/env python3
"""Independent reference for encrypted database files: key derivation with hashlib and RC4
written here, AES-128-CBC through `openssl enc -nopad`.

  db_reference.py decrypt PASS IN OUT      every page of IN decrypted into OUT
  db_reference.py encrypt PASS IN OUT      a plain database IN encrypted into OUT
  db_reference.py journal PASS JOURNAL DB  checks a rollback journal: checksums over the stored
                                           images, images decrypted under their page numbers;
                                           writes the decrypted images into DB (a rollback)
  db_reference.py key PASS                 the database key in hex
"""
import hashlib
import struct
import subprocess
import sys

PADDING = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")
SALT = b"pIxE"
PENDING_BYTE = 0x40000000


def md5(data):
    return hashlib.md5(data).digest()


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    x = y = 0
    for byte in data:
        x = (x + 1) & 0xFF
        y = (y + s[x]) & 0xFF
        s[x], s[y] = s[y], s[x]
        out.append(byte ^ s[(s[x] + s[y]) & 0xFF])
    return bytes(out)


def derive_key(phrase):
    p = phrase[:32]
    u = p + PADDING[: 32 - len(p)]
    d = md5(PADDING)
    for _ in range(50):
        d = md5(d)
    x = u
    for i in range(20):
        x = rc4(bytes(b ^ i for b in d), x)
    e = md5(u + x)
    for _ in range(50):
        e = md5(e)
    return e


def page_iv(pgno):
    z = pgno + 1
    words = []
    for _ in range(4):
        z = (40692 * z) % 2147483399
        words.append(z)
    return md5(struct.pack("<4I", *words))


def page_key(key, pgno):
    return md5(key + struct.pack("<I", pgno) + SALT)


def aes_cbc(data, key, iv, decrypt):
    args = ["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def crypt_page(key, pgno, data, decrypt):
    return aes_cbc(data, page_key(key, pgno), page_iv(pgno), decrypt)


def header_page_size(header):
    size = (header[16] << 8) | (header[17] << 16)
    if not header.startswith(b"SQLite format 3\0") or size < 512 or size & (size - 1):
        raise SystemExit("not a database header")
    return size


def convert(phrase, src, dst, decrypt):
    key = derive_key(phrase)
    raw = open(src, "rb").read()
    if decrypt:
        page_size = header_page_size(crypt_page(key, 1, raw[:32], True))
    else:
        page_size = header_page_size(raw[:100])
    out = bytearray()
    for start in range(0, len(raw), page_size):
        pgno = start // page_size + 1
        page = raw[start : start + page_size]
        if pgno == PENDING_BYTE // page_size + 1:
            out += page
        else:
            out += crypt_page(key, pgno, page, decrypt)
    open(dst, "wb").write(out)


def check_journal(phrase, journal_path, db_path):
    key = derive_key(phrase)
    jrn = open(journal_path, "rb").read()
    magic = bytes.fromhex("d9d505f920a163d7")
    if not jrn.startswith(magic):
        raise SystemExit("journal has no header")
    n_rec, nonce, _orig, sector, page_size = struct.unpack(">iIIII", jrn[8:28])
    db = bytearray(open(db_path, "rb").read())
    offset = sector
    records = 0
    while offset + 4 + page_size + 4 <= len(jrn) and (n_rec < 0 or records < n_rec):
        pgno = struct.unpack(">I", jrn[offset : offset + 4])[0]
        image = jrn[offset + 4 : offset + 4 + page_size]
        stored_sum = struct.unpack(">I", jrn[offset + 4 + page_size : offset + 8 + page_size])[0]
        total = nonce
        i = page_size - 200
        while i > 0:
            total = (total + image[i]) & 0xFFFFFFFF
            i -= 200
        if pgno == 0 or total != stored_sum:
            break
        plain = crypt_page(key, pgno, image, True)
        encrypted = crypt_page(key, pgno, plain, False)
        start = (pgno - 1) * page_size
        db[start : start + page_size] = encrypted
        records += 1
        offset += page_size + 8
    if records == 0:
        raise SystemExit("no valid journal record")
    open(db_path, "wb").write(db)
    print(records)


def main():
    cmd = sys.argv[1]
    phrase = sys.argv[2].encode()
    if cmd == "decrypt":
        convert(phrase, sys.argv[3], sys.argv[4], True)
    elif cmd == "encrypt":
        convert(phrase, sys.argv[3], sys.argv[4], False)
    elif cmd == "journal":
        check_journal(phrase, sys.argv[3], sys.argv[4])
    elif cmd == "key":
        print(derive_key(phrase).hex())
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main()
