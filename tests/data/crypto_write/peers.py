#!/usr/bin/python3
"""Fixtures and independent checks of package encryption.

  peers.py make PATH SIZE
      writes a real ZIP package of exactly SIZE bytes: one stored entry
      whose content is sized to fit (deterministic bytes).
  peers.py msoffcrypto ENCRYPTED PASSWORD_HEX PLAIN
      decrypts ENCRYPTED with msoffcrypto-tool (integrity verified) and
      exits 0 when the result equals PLAIN byte for byte. The password is
      the hex of its UTF-8 bytes.
  peers.py olefile ENCRYPTED
      prints the compound file's stream names, one a line, sorted.

The committed zip_4096.zip and zip_4097.zip come from
  peers.py make zip_4096.zip 4096; peers.py make zip_4097.zip 4097
"""
import io
import sys
import zipfile


def make(path, size):
    name = "xl/payload.bin"

    def build(n):
        buf = io.BytesIO()
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_STORED
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr(info, bytes((i * 7 + 3) & 0xFF for i in range(n)))
        return buf.getvalue()

    overhead = len(build(0))
    data = build(size - overhead)
    assert len(data) == size, (len(data), size)
    with open(path, "wb") as f:
        f.write(data)


def main():
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2], int(sys.argv[3]))
    elif cmd == "msoffcrypto":
        import msoffcrypto
        password = bytes.fromhex(sys.argv[3]).decode("utf-8")
        with open(sys.argv[2], "rb") as f:
            office = msoffcrypto.OfficeFile(f)
            office.load_key(password=password)
            out = io.BytesIO()
            office.decrypt(out, verify_integrity=True)
        with open(sys.argv[4], "rb") as f:
            plain = f.read()
        sys.exit(0 if out.getvalue() == plain else 1)
    elif cmd == "olefile":
        import olefile
        with olefile.OleFileIO(sys.argv[2]) as ole:
            for entry in sorted("/".join(e) for e in ole.listdir()):
                print(entry)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
