#!/usr/bin/env python3
"""Durable 4 KiB file placements per second by concurrent writers in a directory: each writes a
temporary file, flushes it, renames it into place and flushes the directory, as an upload places
its object. The floor under the upload rate that the disk sets, beside the upload bench.

    bench/durable_writes.py DIRECTORY SECONDS WRITERS
"""
import os
import sys
import threading
import time
import uuid


def main() -> None:
    directory, seconds, writers = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    os.makedirs(directory, exist_ok=True)
    data = os.urandom(4096)
    placed = [0] * writers
    deadline = time.monotonic() + seconds

    def write(slot: int) -> None:
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            while time.monotonic() < deadline:
                name = uuid.uuid4().hex
                temp = os.path.join(directory, "." + name)
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                try:
                    os.write(fd, data)
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.rename(temp, os.path.join(directory, name))
                os.fsync(dir_fd)
                placed[slot] += 1
        finally:
            os.close(dir_fd)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(int(sum(placed) / seconds))


if __name__ == "__main__":
    main()
