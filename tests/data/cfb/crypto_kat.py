#!/usr/bin/python3
"""Known answers for tests/core/crypto/package_cipher_test.cpp, computed with
Python's hashlib and hmac and Debian's python3-cryptography (AES). Prints the
C++ tables pasted into that test.

Run: /usr/bin/python3 tests/data/cfb/crypto_kat.py
"""
import base64
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HASHES = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA384": hashlib.sha384,
          "SHA512": hashlib.sha512}
PW = "tabulo".encode("utf-16-le")


def hx(b):
    return b.hex()


def fit(b, n):
    return b[:n] if len(b) >= n else b + b"\x36" * (n - len(b))


def cbc(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data + b"\0" * (-len(data) % 16)) + e.finalize()


def iterated(name, salt, spin):
    h = HASHES[name](salt + PW).digest()
    for i in range(spin):
        h = HASHES[name](struct.pack("<I", i) + h).digest()
    return h


print("// DeriveKey: salt 00..0f, password \"tabulo\", spin 1000")
for name in HASHES:
    print(f'    {{"{name}", "{hx(iterated(name, bytes(range(16)), 1000))}"}},')

print("// Password encryptor descriptors (spin 10): hash, key bits, salt size, attributes, key")
key48 = bytes(range(100, 148))
for name, bits, salt_len, key_len in [("SHA1", 128, 16, 16), ("SHA256", 192, 16, 24),
                                      ("SHA384", 256, 8, 32), ("SHA512", 256, 16, 48)]:
    salt = bytes(range(1, salt_len + 1))
    hn = iterated(name, salt, 10)
    nb = bits // 8
    k1 = fit(HASHES[name](hn + bytes.fromhex("fea7d2763b4b9e79")).digest(), nb)
    k2 = fit(HASHES[name](hn + bytes.fromhex("d7aa0f6d3061344e")).digest(), nb)
    k3 = fit(HASHES[name](hn + bytes.fromhex("146e0be7abacd0d6")).digest(), nb)
    iv = fit(salt, 16)
    verifier = bytes(range(200, 216))
    key = key48[:key_len]
    attrs = (f'saltSize="{salt_len}" blockSize="16" keyBits="{bits}" hashSize="{len(hn)}" '
             f'cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="{name}" '
             f'saltValue="{base64.b64encode(salt).decode()}" spinCount="10" '
             f'encryptedVerifierHashInput="{base64.b64encode(cbc(k1, iv, verifier)).decode()}" '
             f'encryptedVerifierHashValue="{base64.b64encode(cbc(k2, iv, HASHES[name](verifier).digest())).decode()}" '
             f'encryptedKeyValue="{base64.b64encode(cbc(k3, iv, key)).decode()}"')
    print(f'    {{"{name}", {bits}, R"({attrs})", "{hx(key[:bits // 8])}"}},')

print("// HMAC: key bytes 0..n-1, message 'abc' x 100")
for name in HASHES:
    for n in (20, 64, 200):
        print(f'    {{"{name}", {n}, "{hx(hmac.new(bytes(range(n)), b"abc" * 100, HASHES[name]).digest())}"}},')

print("// Standard key: salt 00..0f, password \"tabulo\"")
h = hashlib.sha1(bytes(range(16)) + PW).digest()
for i in range(50000):
    h = hashlib.sha1(struct.pack("<I", i) + h).digest()
h = hashlib.sha1(h + struct.pack("<I", 0)).digest()
x1 = hashlib.sha1(bytes(a ^ b for a, b in zip(b"\x36" * 64, h + b"\0" * 44))).digest()
x2 = hashlib.sha1(bytes(a ^ b for a, b in zip(b"\x5c" * 64, h + b"\0" * 44))).digest()
for bits in (128, 192, 256):
    print(f'    {{{bits}, "{hx((x1 + x2)[:bits // 8])}"}},')
