#!/usr/bin/env python3
"""The file list of velmora-devserver read page by page, the way a full
comparison reads it: GET /files?page=N&per_page=P for every page in turn on
one connection, over a user with FILES files (100,000 by default).

Run:   cmake --build BUILD --target bench_server_listing
  or:  bench/server/listing_bench.py BUILD/server/velmora-devserver [FILES] [PER_PAGE] [RUNS]

The files are written straight into the server's database before it starts
(rows only, no contents: the list never reads them). Prints the time of the
first, the middle and the last page, of the whole list, and the ratio of the
last page to the first (1 when a page costs the same wherever it is), as the
median of RUNS passes, and the same for the change feed read in pages of 500.
"""
import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

PASSWORD = "bench-password-1"


def main():
    server = os.path.realpath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    per_page = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    with tempfile.TemporaryDirectory(prefix="velmora-listing-") as work:
        data = os.path.join(work, "data")
        subprocess.run([server, "add-user", "--data", data, "--company", "Bench", "--email",
                        "bench@velmora.test", "--name", "Bench"], input=PASSWORD + "\n",
                       text=True, check=True, stdout=subprocess.DEVNULL)
        db = sqlite3.connect(os.path.join(data, "velmora.sqlite"))
        (owner,) = db.execute("SELECT id FROM users").fetchone()
        stamp = "2024-01-01T00:00:00.000Z"
        db.executemany(
            "INSERT INTO files (uuid, owner_id, folder_id, name, size, mime_type, hash_sha256, "
            "version, created_at, updated_at) VALUES (?, ?, NULL, ?, 4096, 'text/plain', ?, 1, ?, ?)",
            ((str(uuid.uuid4()), owner, f"f{i}.txt", f"{i:064x}", stamp, stamp)
             for i in range(count)))
        db.executemany(
            "INSERT INTO events (user_id, event_type, resource_type, resource_id, metadata, "
            "created_at) VALUES (?, 'file_created', 'file', ?, ?, ?)",
            ((owner, i, json.dumps({"name": f"f{i}.txt"}), stamp) for i in range(count)))
        db.commit()
        db.close()

        out = open(os.path.join(work, "server.out"), "w+")
        proc = subprocess.Popen([server, "--port", "0", "--ws-port", "0", "--data", data,
                                 "--rate-limit", "0"], stdout=out, stderr=subprocess.DEVNULL)
        try:
            rest = None
            for _ in range(400):
                out.seek(0)
                lines = out.read().splitlines()
                if any(l.startswith("realtime ") for l in lines):
                    rest = next(l[5:] for l in lines if l.startswith("rest "))
                    break
                time.sleep(0.05)
            if rest is None:
                sys.exit("listing_bench: the server did not start")
            host, port = rest.split("//")[1].split(":")
            conn = http.client.HTTPConnection(host, int(port))

            def call(method, path, body=None, token=None):
                headers = {"Accept": "application/json"}
                if body is not None:
                    headers["Content-Type"] = "application/json"
                if token:
                    headers["Authorization"] = "Bearer " + token
                conn.request(method, "/api/v1" + path,
                             json.dumps(body) if body is not None else None, headers)
                reply = conn.getresponse()
                raw = reply.read()
                if reply.status >= 400:
                    sys.exit(f"listing_bench: {path}: {reply.status} {raw[:200]!r}")
                return json.loads(raw)["data"]

            token = call("POST", "/auth/login", {"email": "bench@velmora.test",
                                                 "password": PASSWORD,
                                                 "device_name": "bench"})["token"]
            pages = (count + per_page - 1) // per_page
            firsts, middles, lasts, wholes, feeds = [], [], [], [], []
            for _ in range(runs):
                times = []
                seen = 0
                start = time.perf_counter()
                for page in range(1, pages + 1):
                    t = time.perf_counter()
                    got = call("GET", f"/files?page={page}&per_page={per_page}", token=token)
                    times.append(time.perf_counter() - t)
                    seen += len(got["data"])
                    if got["total"] != count:
                        sys.exit(f"listing_bench: total {got['total']}, expected {count}")
                wholes.append(time.perf_counter() - start)
                if seen != count:
                    sys.exit(f"listing_bench: {seen} files listed, expected {count}")
                firsts.append(times[0])
                middles.append(times[len(times) // 2])
                lasts.append(times[-1])
                since, events = 0, 0
                start = time.perf_counter()
                while True:
                    got = call("GET", f"/sync/changes?since={since}&limit=500", token=token)
                    events += len(got)
                    if len(got) < 500:
                        break
                    since = got[-1]["id"]
                feeds.append(time.perf_counter() - start)
                if events < count:
                    sys.exit(f"listing_bench: {events} events read, expected {count}")
            med = statistics.median
            print(f"file list of {count} files in {pages} pages of {per_page} "
                  f"(median of {runs} passes):")
            print(f"  page 1 {med(firsts) * 1000:7.1f} ms   page {pages // 2 + 1} "
                  f"{med(middles) * 1000:7.1f} ms   page {pages} {med(lasts) * 1000:7.1f} ms   "
                  f"last / first {med(lasts) / med(firsts):.2f} (goal: about 1)")
            print(f"  the whole list {med(wholes):.2f} s "
                  f"(passes {', '.join(f'{w:.2f}' for w in wholes)})")
            print(f"change feed of {count} events in pages of 500: {med(feeds):.2f} s "
                  f"(passes {', '.join(f'{f:.2f}' for f in feeds)})")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
