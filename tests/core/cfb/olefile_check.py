"""Reads compound files with olefile, an independent reader, and prints each
stream as "name size sha256", one line per stream in directory order.

Usage: python3 olefile_check.py FILE...
"""
import hashlib
import sys

import olefile

for path in sys.argv[1:]:
    ole = olefile.OleFileIO(path)
    for entry in ole.listdir(streams=True, storages=False):
        name = "/".join(entry)
        data = ole.openstream(entry).read()
        print(path, name, len(data), hashlib.sha256(data).hexdigest())
    ole.close()
