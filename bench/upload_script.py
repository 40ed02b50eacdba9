#!/usr/bin/env python3
# Writes a wrk script that uploads one file per request as the multipart part "file" (the
# service's upload routes), so the scenarios measure the same request.
#
#   bench/upload_script.py FILE OUT.lua
import os
import sys

path, out = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
name = os.path.basename(path)
boundary = "fsbenchboundary"
body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
        f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
lua = "wrk.method = \"PUT\"\nwrk.headers[\"Content-Type\"] = \"multipart/form-data; boundary=%s\"\nwrk.body = \"%s\"\n" % (
    boundary, "".join("\\%03d" % b for b in body))
open(out, "w").write(lua)
