#!/usr/bin/env python3
"""Writes key_vectors.txt: keys and check values of a few passphrases under
both derivation schemes, computed with Python's hashlib MD5 alone, so that
the table does not depend on the program's own MD5.

Run by hand from this folder: python3 make_key_vectors.py > key_vectors.txt
"""
import hashlib


def md5(data: bytes) -> bytes:
    return hashlib.md5(data).digest()


def v10(p: bytes):
    key = md5(p)
    return key, md5(key)[:4]


def v11(p: bytes):
    k = md5(p)
    for _ in range(2048):
        k = md5(k + p)
    return k, md5(k + p)[:4], md5(k)[:4]


CASES = [
    ("empty", b""),
    ("short", b"secret"),
    ("short_other_case", b"Secret"),
    ("mixed_16", b"Correct Horse 42"),
    ("len_39", b"The quick brown fox jumps over the lazy"),
    ("len_40", b"The quick brown fox jumps over the lazy "),
    ("len_48", b"The quick brown fox jumps over the lazy dog. 123"),
    ("high_bytes", b"p\x84ssw\x94rd \xe1\xff\x80"),
    ("len_255_all_bytes", bytes(range(1, 256))),
]


def main():
    print("# Keys and check values of the V1.0 and V1.1 schemes.")
    print("# Made by make_key_vectors.py with Python's hashlib MD5 (RFC 1321).")
    print("# Columns: name, passphrase in hex ('-' for empty), V1.0 key, V1.0 check,")
    print("#          V1.1 key, V1.1 check, release-1.3 check of the V1.1 key.")
    for name, p in CASES:
        assert len(p) <= 255 and 0 not in p
        k10, c10 = v10(p)
        k11, c11, c13 = v11(p)
        print(" ".join([name, p.hex() or "-", k10.hex(), c10.hex(), k11.hex(), c11.hex(),
                        c13.hex()]))


if __name__ == "__main__":
    main()
