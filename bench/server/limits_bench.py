#!/usr/bin/env python3
"""velmora-devserver under hostile load: what other users see and what the
server's memory does.

Run:   cmake --build BUILD --target bench_server_limits
  or:  bench/server/limits_bench.py BUILD/server/velmora-devserver

Prints:
- /auth/me latency (p50, p99) of a signed-in user while 20 clients keep
  failing to sign in (each try a new e-mail, so every try costs a password
  check and none is held back by the throttle), beside the same figure on an
  idle server;
- the server's resident memory before, at its peak during, and after a 1 GiB
  body sent to /auth/login (declared, then chunked), and a realtime flood: one
  socket subscribing to 20,000 public channels with 60 KB names.
Goals: p99 < 50 ms; memory within 50 MiB of where it started.
"""
import base64
import http.client
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench-password-1"


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sampler:
    """The peak resident memory of a process while it lives."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0.0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.05)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.peak


def start_server(binary, work):
    data = os.path.join(work, "data")
    subprocess.run([binary, "add-user", "--data", data, "--company", "Bench",
                    "--email", "bench@velmora.test", "--name", "Bench"],
                   input=PASSWORD.encode(), check=True, stdout=subprocess.DEVNULL)
    out = open(os.path.join(work, "server.out"), "w+")
    proc = subprocess.Popen([binary, "--port", "0", "--ws-port", "0", "--data", data],
                            stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(200):
        out.seek(0)
        text = out.read()
        if "realtime " in text:
            break
        time.sleep(0.05)
    rest = [l.split()[1] for l in text.splitlines() if l.startswith("rest ")][0]
    ws = [l.split()[1] for l in text.splitlines() if l.startswith("realtime ")][0]
    return proc, int(rest.rsplit(":", 1)[1]), int(ws.rsplit(":", 1)[1])


def request(conn, method, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers=headers)
    r = conn.getresponse()
    return r.status, r.read()


def me_latencies(port, token, count=200):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    out = []
    for _ in range(count):
        t = time.perf_counter()
        status, _ = request(conn, "GET", "/api/v1/auth/me", token=token)
        out.append((time.perf_counter() - t) * 1000)
        assert status == 200, status
        time.sleep(0.01)
    return out


def failing_sign_ins(port, stop, index):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    n = 0
    while not stop.is_set():
        n += 1
        try:
            request(conn, "POST", "/api/v1/auth/login",
                    {"email": f"nobody-{index}-{n}@velmora.test", "password": "wrong"})
        except OSError:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def bench_sign_ins(port, token):
    idle = me_latencies(port, token)
    stop = threading.Event()
    clients = [threading.Thread(target=failing_sign_ins, args=(port, stop, i), daemon=True)
               for i in range(20)]
    for c in clients:
        c.start()
    time.sleep(1.0)
    loaded = me_latencies(port, token)
    stop.set()
    print(f"/auth/me idle: p50 {statistics.median(idle):.1f} ms, p99 {pct(idle, 99):.1f} ms")
    print(f"/auth/me while 20 clients fail to sign in: p50 {statistics.median(loaded):.1f} ms, "
          f"p99 {pct(loaded, 99):.1f} ms   (goal: p99 < 50 ms)")
    for c in clients:
        c.join(timeout=120)


def hostile_body(port, chunked):
    s = socket.create_connection(("127.0.0.1", port))
    size = 1 << 30
    head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {size}\r\n\r\n"
    block = b"[" * (1 << 20)
    sent = 0
    try:
        s.sendall(head.encode())
        while sent < size:
            s.sendall(b"100000\r\n" + block + b"\r\n" if chunked else block)
            sent += len(block)
    except OSError:
        pass  # refused and closed: what should happen
    s.close()
    return sent


def ws_connect(port, key):
    s = socket.create_connection(("127.0.0.1", port))
    nonce = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /app/{key}?protocol=7 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {nonce}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    return s


def ws_frame(text):
    payload = text.encode()
    # A client must mask its frames; a zero key leaves the bytes as they are
    # (and keeps Python out of the way of the figure).
    mask = b"\0\0\0\0"
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + mask + payload


def realtime_flood(ws_port, key):
    s = ws_connect(ws_port, key)
    s.setblocking(False)
    name_tail = "x" * (60000 - 10)
    sent = 0
    for i in range(20000):
        frame = ws_frame(json.dumps({"event": "pusher:subscribe",
                                     "data": {"channel": f"c{i:08d}{name_tail}"}}))
        view = memoryview(frame)
        try:
            while view:
                try:
                    n = s.send(view)
                    view = view[n:]
                except BlockingIOError:
                    try:
                        s.recv(1 << 20)  # the server's answers, dropped
                    except BlockingIOError:
                        time.sleep(0.001)
        except OSError:
            break  # the server closed the socket
        sent += 1
    s.close()
    return sent


def memory_case(pid, label, run):
    before = rss_mib(pid)
    sampler = Sampler(pid)
    detail = run()
    time.sleep(1.0)
    peak = sampler.done()
    after = rss_mib(pid)
    print(f"{label}: {detail}; server memory {before:.0f} MiB before, peak {peak:.0f} MiB "
          f"(+{peak - before:.0f}), {after:.0f} MiB after   (goal: within 50 MiB)")


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        proc, port, ws_port = start_server(binary, work)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port)
            status, body = request(conn, "POST", "/api/v1/auth/login",
                                   {"email": "bench@velmora.test", "password": PASSWORD})
            data = json.loads(body)["data"]
            token, key = data["token"], data["realtime"]["key"]
            bench_sign_ins(port, token)
            memory_case(proc.pid, "1 GiB declared body to /auth/login",
                        lambda: f"{hostile_body(port, False) >> 20} MiB sent before the cut")
            memory_case(proc.pid, "1 GiB chunked body to /auth/login",
                        lambda: f"{hostile_body(port, True) >> 20} MiB sent before the cut")
            memory_case(proc.pid, "realtime flood, 20,000 subscriptions of 60 KB names",
                        lambda: f"{realtime_flood(ws_port, key)} frames sent")
            assert request(conn, "GET", "/api/v1/auth/me", token=token)[0] == 200
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
