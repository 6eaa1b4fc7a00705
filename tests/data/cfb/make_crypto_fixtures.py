#!/usr/bin/python3
"""Encrypted-package fixtures for tests/core/crypto (password "tabulo").

Producers (none is needed by CI, which reads the committed files):
  * agile_<hash>_aes<bits>.xlsx: Agile encryption with the given key-data hash
    and AES key size, written here with Debian's python3-cryptography over an
    openpyxl workbook; the compound file is written by the npm package `cfb`.
  * encrypted.xlsb: an XLSB workbook written by the npm package `xlsx`,
    encrypted by the npm package officecrypto-tool.
  * fuzz/corpus/encryption_info/*, fuzz/corpus/encrypted_package/*: seeds
    (descriptors of the fixtures; a small package at spin count 1).
  * mut_*.xlsx: edits of agile_sha512_aes256.xlsx made here (listed in
    crypto.json with the failure each must raise).
Truth: the plaintext of the fixtures made here is the workbook they were
made from, checked against python3-msoffcrypto-tool's decryption
(verify_integrity=True) wherever msoffcrypto-tool can read the variant (not
AES-192 key data; SHA-1 without its integrity check); for the npm-made files
it is msoffcrypto-tool's decryption, committed as <fixture>.plain (the plain twin) and
described in crypto.json (size and sha256). The officecrypto-tool fixtures
../encrypted_agile.xlsx and ../encrypted_standard.xlsx get plain twins too.

Run: /usr/bin/python3 tests/data/cfb/make_crypto_fixtures.py --npm-dir /work/npm-peers
"""

import argparse
import base64
import hashlib
import hmac
import io
import json
import os
import struct
import subprocess
import tempfile

import msoffcrypto
import olefile
import openpyxl
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "crypto")
PASSWORD = "tabulo"
HASHES = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA384": hashlib.sha384,
          "SHA512": hashlib.sha512}
BLK_VERIFIER_INPUT = bytes.fromhex("fea7d2763b4b9e79")
BLK_VERIFIER_VALUE = bytes.fromhex("d7aa0f6d3061344e")
BLK_KEY_VALUE = bytes.fromhex("146e0be7abacd0d6")
BLK_HMAC_KEY = bytes.fromhex("5fb2ad010cb9e1f6")
BLK_HMAC_VALUE = bytes.fromhex("a0677f02b22c8433")
NS_ENC = "http://schemas.microsoft.com/office/2006/encryption"
NS_PW = "http://schemas.microsoft.com/office/2006/keyEncryptor/password"
NS_CERT = "http://schemas.microsoft.com/office/2006/keyEncryptor/certificate"


def h(name, *parts):
    d = HASHES[name]()
    for p in parts:
        d.update(p)
    return d.digest()


def fit(b, n):
    return b[:n] if len(b) >= n else b + b"\x36" * (n - len(b))


def pad16(b):
    return b + b"\0" * (-len(b) % 16)


def cbc(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(pad16(data)) + e.finalize()


def agile_encrypt(plain, hash_name, key_bits, pw_hash, pw_bits, spin):
    key = os.urandom(key_bits // 8)
    key_salt = os.urandom(16)
    pw_salt = os.urandom(16)
    # The iterated password hash.
    hn = h(pw_hash, pw_salt, PASSWORD.encode("utf-16-le"))
    for i in range(spin):
        hn = h(pw_hash, struct.pack("<I", i), hn)
    nb = pw_bits // 8
    k1 = fit(h(pw_hash, hn, BLK_VERIFIER_INPUT), nb)
    k2 = fit(h(pw_hash, hn, BLK_VERIFIER_VALUE), nb)
    k3 = fit(h(pw_hash, hn, BLK_KEY_VALUE), nb)
    iv = fit(pw_salt, 16)
    verifier = os.urandom(16)
    enc_input = cbc(k1, iv, verifier)
    enc_value = cbc(k2, iv, h(pw_hash, verifier))
    enc_key = cbc(k3, iv, key)
    # The package, segment by segment.
    out = bytearray(struct.pack("<Q", len(plain)))
    for i in range(0, len(plain), 4096):
        seg_iv = fit(h(hash_name, key_salt, struct.pack("<I", i // 4096)), 16)
        out += cbc(key, seg_iv, plain[i:i + 4096])
    package = bytes(out)
    digest = len(h(hash_name, b""))
    hmac_key = os.urandom(digest)
    mac = hmac.new(hmac_key, package, HASHES[hash_name]).digest()
    iv1 = fit(h(hash_name, key_salt, BLK_HMAC_KEY), 16)
    iv2 = fit(h(hash_name, key_salt, BLK_HMAC_VALUE), 16)
    b64 = lambda b: base64.b64encode(b).decode()
    xml = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
        f'<encryption xmlns="{NS_ENC}" xmlns:p="{NS_PW}" xmlns:c="{NS_CERT}">'
        f'<keyData saltSize="16" blockSize="16" keyBits="{key_bits}" hashSize="{digest}" '
        f'cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="{hash_name}" '
        f'saltValue="{b64(key_salt)}"/>'
        f'<dataIntegrity encryptedHmacKey="{b64(cbc(key, iv1, hmac_key))}" '
        f'encryptedHmacValue="{b64(cbc(key, iv2, mac))}"/>'
        f'<keyEncryptors><keyEncryptor uri="{NS_PW}"><p:encryptedKey spinCount="{spin}" '
        f'saltSize="16" blockSize="16" keyBits="{pw_bits}" hashSize="{len(h(pw_hash, b""))}" '
        f'cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="{pw_hash}" '
        f'saltValue="{b64(pw_salt)}" encryptedVerifierHashInput="{b64(enc_input)}" '
        f'encryptedVerifierHashValue="{b64(enc_value)}" encryptedKeyValue="{b64(enc_key)}"/>'
        '</keyEncryptor></keyEncryptors></encryption>')
    info = struct.pack("<HHI", 4, 4, 0x40) + xml.encode()
    return info, package


def write_cfb(npm_dir, path, streams):
    """The compound file with the given streams, written by npm `cfb`."""
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for i, (name, data) in enumerate(streams):
            p = os.path.join(tmp, f"s{i}")
            with open(p, "wb") as f:
                f.write(data)
            names += [name, p]
        script = (
            "const CFB = require('cfb'); const fs = require('fs');"
            "const a = process.argv.slice(1); const out = a.shift();"
            "const c = CFB.utils.cfb_new();"
            "for (let i = 0; i < a.length; i += 2) CFB.utils.cfb_add(c, '/' + a[i], fs.readFileSync(a[i + 1]));"
            "fs.writeFileSync(out, CFB.write(c, {type: 'buffer', fileType: 'cfb'}));")
        subprocess.run(["node", "-e", script, path] + names, check=True, cwd=npm_dir,
                       env=dict(os.environ, NODE_PATH=os.path.join(npm_dir, "node_modules")),
                       timeout=120)


def streams_of(path):
    ole = olefile.OleFileIO(path)
    out = [("EncryptionInfo", ole.openstream("EncryptionInfo").read()),
           ("EncryptedPackage", ole.openstream("EncryptedPackage").read())]
    ole.close()
    return out


def msoffcrypto_plain(path, verify=True):
    with open(path, "rb") as f:
        office = msoffcrypto.OfficeFile(f)
        office.load_key(password=PASSWORD)
        out = io.BytesIO()
        office.decrypt(out, verify_integrity=verify)
    return out.getvalue()


def make_workbook(path, rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for r in range(rows):
        ws.append([r, f"text {r}", r * 0.25, r % 3 == 0])
    wb.save(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--npm-dir", required=True)
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    for f in os.listdir(OUT):
        os.remove(os.path.join(OUT, f))
    fixtures = []
    mutations = []

    def record(name, path, fmt, verify=True, known=None):
        plain = msoffcrypto_plain(path, verify) if known is None else known
        if known is not None and verify is not None:
            assert msoffcrypto_plain(path, verify) == known, path
        plain_name = name + ".plain" if known is None else "plain.xlsx"
        with open(os.path.join(OUT, plain_name), "wb") as f:
            f.write(plain)
        fixtures.append({"file": os.path.relpath(path, HERE), "plain": "crypto/" + plain_name,
                         "format": fmt, "size": len(plain),
                         "sha256": hashlib.sha256(plain).hexdigest()})

    with tempfile.TemporaryDirectory() as tmp:
        plain_path = os.path.join(tmp, "plain.xlsx")
        make_workbook(plain_path, 300)
        plain = open(plain_path, "rb").read()
        variants = [("SHA1", 128, "SHA1", 128), ("SHA256", 192, "SHA256", 192),
                    ("SHA384", 256, "SHA384", 128), ("SHA512", 256, "SHA512", 256),
                    ("SHA512", 128, "SHA1", 256)]
        for hash_name, bits, pw_hash, pw_bits in variants:
            name = f"agile_{hash_name.lower()}_aes{bits}_pw_{pw_hash.lower()}"
            info, package = agile_encrypt(plain, hash_name, bits, pw_hash, pw_bits, 100000)
            path = os.path.join(OUT, name + ".xlsx")
            write_cfb(args.npm_dir, path, [("EncryptionInfo", info), ("EncryptedPackage", package)])
            # The plaintext is the workbook encrypted here; msoffcrypto-tool must
            # decrypt it to the same bytes where it can. It takes the whole
            # decrypted key value, block padding included, as the AES key, so
            # it cannot read AES-192 key data (24 bytes padded to 32); and it
            # compares the HMAC with the whole decrypted value, so it cannot
            # verify a 20-byte SHA-1 HMAC; nor can it fill a key longer than
            # the password digest (SHA-1 for an AES-256 password key).
            short = len(h(pw_hash, b"")) < pw_bits // 8
            check = None if bits == 192 or short else hash_name != "SHA1"
            record(name, path, "xlsx", verify=check, known=plain)

        # XLSB through the npm writers.
        xlsb = os.path.join(tmp, "plain.xlsb")
        script = (
            "const X = require('xlsx'); const oc = require('officecrypto-tool'); const fs = require('fs');"
            "const rows = [['name', 'value']]; for (let i = 0; i < 200; i++) rows.push(['row ' + i, i * 1.5]);"
            "const wb = X.utils.book_new(); X.utils.book_append_sheet(wb, X.utils.aoa_to_sheet(rows), 'Data');"
            "X.writeFile(wb, process.argv[1], {bookType: 'xlsb'});"
            "fs.writeFileSync(process.argv[2], oc.encrypt(fs.readFileSync(process.argv[1]), {password: 'tabulo'}));")
        enc_xlsb = os.path.join(OUT, "encrypted.xlsb")
        subprocess.run(["node", "-e", script, xlsb, enc_xlsb], check=True, cwd=args.npm_dir,
                       env=dict(os.environ, NODE_PATH=os.path.join(args.npm_dir, "node_modules")),
                       timeout=120)
        record("encrypted_xlsb", enc_xlsb, "xlsb")

    for name in ("encrypted_agile", "encrypted_standard"):
        record(name, os.path.join(HERE, name + ".xlsx"), "xlsx")

    # Mutations of one Agile fixture.
    base = os.path.join(OUT, "agile_sha512_aes256_pw_sha512.xlsx")
    info, package = [s for _, s in streams_of(base)]

    def mutate(name, new_info, new_package, expect, paths):
        path = os.path.join(OUT, name)
        write_cfb(args.npm_dir, path, [("EncryptionInfo", new_info), ("EncryptedPackage", new_package)])
        mutations.append({"file": "crypto/" + name, "expect": expect, "paths": paths})

    flipped = bytearray(package)
    flipped[8 + 200] ^= 0x01  # inside the first entry's data; the ZIP directory stays intact
    integrity = "The encrypted package failed its integrity check: it is corrupt or has been modified."
    mutate("mut_flipped_bit.xlsx", info, bytes(flipped), integrity, "memory")
    mutate("mut_appended.xlsx", info, package + bytes(16), integrity, "memory")
    resized = bytearray(package)
    struct.pack_into("<Q", resized, 0, len(package) - 7)
    mutate("mut_size_field.xlsx", info, bytes(resized),
           "The encrypted package's declared size exceeds its ciphertext.", "all")
    text = info[8:].decode()
    start = text.index('encryptedHmacValue="') + len('encryptedHmacValue="')
    swapped = text[:start] + ("B" if text[start] == "A" else "A") + text[start + 1:]
    mutate("mut_hmac_value.xlsx", info[:8] + swapped.encode(), package, integrity, "memory")
    mutate("mut_rc4.xlsx", struct.pack("<HH", 4, 1) + info[4:], package,
           "This workbook uses RC4 CryptoAPI encryption (EncryptionInfo 4.1), which is not supported.",
           "all")
    mutate("mut_extensible.xlsx", struct.pack("<HH", 3, 3) + info[4:], package,
           "This workbook uses extensible encryption (EncryptionInfo 3.3), which is not supported.",
           "all")
    decl_end = text.index("?>") + 2
    doctype = text[:decl_end] + "<!DOCTYPE encryption>" + text[decl_end:]
    mutate("mut_doctype.xlsx", info[:8] + doctype.encode(), package,
           "The EncryptionInfo descriptor is not well-formed XML.", "all")
    big = info + b" " * (65537 - len(info))
    mutate("mut_info_65537.xlsx", big, package, "maxBytes limit exceeded: 65537 exceeds 65536.", "all")

    # Fuzz seeds: descriptors, and a small package at spin count 1.
    corpus = os.path.join(HERE, "..", "..", "..", "fuzz", "corpus")
    for d in ("encryption_info", "encrypted_package"):
        os.makedirs(os.path.join(corpus, d), exist_ok=True)
    std_info = streams_of(os.path.join(HERE, "encrypted_standard.xlsx"))[0][1]
    for name, data in (("agile", info), ("standard", std_info)):
        with open(os.path.join(corpus, "encryption_info", name), "wb") as f:
            f.write(data)
    small_info, small_package = agile_encrypt(plain[:5000], "SHA256", 128, "SHA1", 128, 1)
    write_cfb(args.npm_dir, os.path.join(corpus, "encrypted_package", "agile_spin1"),
              [("EncryptionInfo", small_info), ("EncryptedPackage", small_package)])

    with open(os.path.join(OUT, "crypto.json"), "w") as f:
        json.dump({"fixtures": fixtures, "mutations": mutations}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
