#!/usr/bin/python3
"""msoffcrypto-tool (Debian's python3-msoffcrypto-tool) as a peer of the
decryption benchmark: load_key (the 100,000 SHA-512 spins and the key
unwrap) and decrypt into memory, timed together from the open of the file.
With --verify the package's data-integrity HMAC is checked as well.

Usage: decrypt_msoffcrypto.py [--verify] ENC PASSWORD"""
import io
import sys
import time

import msoffcrypto


def main():
    args = sys.argv[1:]
    verify = "--verify" in args
    args = [a for a in args if a != "--verify"]
    if len(args) != 2:
        sys.exit(__doc__)
    enc, pw = args
    t0 = time.perf_counter()
    with open(enc, "rb") as fh:
        of = msoffcrypto.OfficeFile(fh)
        of.load_key(password=pw)
        t1 = time.perf_counter()
        buf = io.BytesIO()
        of.decrypt(buf, verify_integrity=verify)
    t2 = time.perf_counter()
    n = len(buf.getbuffer())
    print(f"decrypted {n} bytes")
    print(f"FIGURE secs={t2 - t0:.4f} key_secs={t1 - t0:.4f} decrypt_secs={t2 - t1:.4f}")


if __name__ == "__main__":
    main()
