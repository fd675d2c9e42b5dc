#!/usr/bin/env python3
"""velmora beside a peer people would pick instead, on the same data in one run.

velmora: velmora-devserver on loopback and velmora-cloudcmd syncing a folder
with it. The peer: syncthing (Debian's package, installed by scripts/setup),
two instances on loopback sharing one folder, their GUI/REST API on loopback
with an API key, used to learn when a sync is complete. Nothing leaves the
machine (no discovery, relays, NAT or reports).

Workloads, written by sync_bench --write-tree exactly as bench/sync writes
them:
  first-push        2,000 files, 1 GiB in all, to a fresh server / peer
  small-first-push  10,000 small files, likewise
  no-change         a run over 100,000 small files already in sync
                    (velmora: `sync --once`; syncthing: a rescan)
  edit              one edit of a synced file until it is on the other side
                    (velmora: continuous `sync`, until the server has the new
                    hash; syncthing: until the second instance has the file)
Each prints seconds (median of --runs) and peak memory, velmora beside
syncthing, with the ratio syncthing / velmora (above 1: velmora is faster).

  bench/peers/peers_bench.py [--build BUILD] [--scale F] [--runs N]
                             [--only NAME[,NAME...]] [--dir DIR]

Run by hand (cmake --build BUILD --target bench_peers); it is not a test.
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

PASSWORD = "bench-password-1"
EMAIL = "bench@velmora.test"


def die(why):
    sys.exit(f"peers_bench: {why}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(done, timeout, what, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return
        time.sleep(step)
    die(f"timed out waiting for {what}")


# Every process started, ended on the way out however the run ends.
STARTED = []


def start(cmd, **kwargs):
    proc = subprocess.Popen(cmd, **kwargs)
    STARTED.append(proc)
    return proc


def children(pid):
    # Any thread may have started them (Go's do): pgrep, not /proc/PID/task/PID/children.
    found = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(c) for c in found.split()]


def end(proc):
    """Ends a process and what it started (syncthing runs itself in a child)."""
    for child in children(proc.pid):
        try:
            os.kill(child, signal.SIGTERM)
        except ProcessLookupError:
            pass
    proc.terminate()
    proc.wait()
    if proc in STARTED:
        STARTED.remove(proc)


def end_all():
    for proc in list(STARTED):
        end(proc)


def on_signal(*_):
    end_all()
    sys.exit(1)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def timed(cmd, env):
    """Runs cmd under /usr/bin/time -v: (seconds, peak KiB)."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if p.returncode != 0:
        die(f"{' '.join(cmd)} failed: {p.stderr[-2000:]}")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    return seconds, int(m.group(1)) if m else 0


def file_count(root):
    return sum(len(files) for _, _, files in os.walk(root))


class Json:
    """One kept-alive connection to a JSON API on loopback."""

    def __init__(self, port, headers):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
        self.headers = headers

    def call(self, method, path, body=None):
        headers = dict(self.headers)
        if body is not None:
            headers["Content-Type"] = "application/json"
        for attempt in (1, 2):
            try:
                self.conn.request(method, path, json.dumps(body) if body is not None else None,
                                  headers)
                reply = self.conn.getresponse()
                raw = reply.read()
                break
            except (ConnectionError, http.client.HTTPException, OSError):
                # A connection left idle may have been closed by the other
                # end: once more on a new one.
                self.conn.close()
                if attempt == 2:
                    raise
        if reply.status >= 400:
            raise RuntimeError(f"{method} {path}: {reply.status} {raw[:300]!r}")
        return json.loads(raw) if raw.strip() else None


# ---- velmora ------------------------------------------------------------------


class Velmora:
    def __init__(self, build, work):
        self.server_bin = os.path.join(build, "server", "velmora-devserver")
        self.cli = os.path.join(build, "src", "velmora-cloudcmd")
        self.work = work
        self.proc = None

    def start(self):
        data = tempfile.mkdtemp(dir=self.work, prefix="server-")
        self.home = tempfile.mkdtemp(dir=self.work, prefix="home-")
        self.env = dict(os.environ, HOME=self.home)
        subprocess.run([self.server_bin, "add-user", "--data", data, "--company", "Bench",
                        "--email", EMAIL, "--name", "Bench"], input=PASSWORD + "\n", text=True,
                       check=True, stdout=subprocess.DEVNULL)
        self.out = open(os.path.join(data, "server.out"), "w+")
        self.proc = start([self.server_bin, "--port", "0", "--ws-port", "0", "--data", data,
                           "--rate-limit", "0"], stdout=self.out, stderr=subprocess.DEVNULL)

        def rest():
            self.out.seek(0)
            text = self.out.read()
            return "\nrealtime " in "\n" + text and re.search(r"^rest (\S+)", text, re.M)

        wait_for(rest, 30, "velmora-devserver")
        self.out.seek(0)
        self.url = re.search(r"^rest (\S+)", self.out.read(), re.M).group(1)
        subprocess.run([self.cli, "--server", self.url, "login", EMAIL], input=PASSWORD + "\n",
                       text=True, env=self.env, check=True, stdout=subprocess.DEVNULL)
        api = Json(int(self.url.rsplit(":", 1)[1]), {"Accept": "application/json"})
        token = api.call("POST", "/api/v1/auth/login", {"email": EMAIL, "password": PASSWORD,
                                                        "device_name": "bench"})["data"]["token"]
        api.headers["Authorization"] = "Bearer " + token
        self.api = api

    def stop(self):
        if self.proc:
            end(self.proc)
            self.proc = None

    def sync_once(self, root):
        return timed([self.cli, "sync", root, "--once"], self.env)

    def server_peak_kib(self):
        return peak_kib(self.proc.pid)

    def server_hash(self, name):
        files = self.api.call("GET", f"/api/v1/files?q={name}&per_page=200")["data"]["data"]
        return next((f["hash_sha256"] for f in files if f["name"] == name), None)


# ---- syncthing ----------------------------------------------------------------


class Syncthing:
    """One of the two instances."""

    def __init__(self, work, name, folder):
        self.home = tempfile.mkdtemp(dir=work, prefix=f"syncthing-{name}-")
        self.folder = folder
        self.gui = free_port()
        self.listen = free_port()
        self.key = f"velmora-bench-{name}-key"
        subprocess.run(["syncthing", "generate", f"--home={self.home}", "--no-default-folder"],
                       check=True, capture_output=True)
        self.id = subprocess.run(["syncthing", "serve", f"--home={self.home}", "--device-id"],
                                 check=True, capture_output=True, text=True).stdout.strip()
        self.proc = None

    def configure(self, other, paused):
        path = os.path.join(self.home, "config.xml")
        tree = ET.parse(path)
        root = tree.getroot()
        gui = root.find("gui")
        gui.find("address").text = f"127.0.0.1:{self.gui}"
        gui.find("apikey").text = self.key
        opts = root.find("options")
        settings = {
            "listenAddress": f"tcp://127.0.0.1:{self.listen}",
            "globalAnnounceEnabled": "false", "localAnnounceEnabled": "false",
            "relaysEnabled": "false", "natEnabled": "false", "urAccepted": "-1",
            "crashReportingEnabled": "false", "autoUpgradeIntervalH": "0",
            "startBrowser": "false", "setLowPriority": "false",
        }
        for key, value in settings.items():
            el = opts.find(key)
            if el is None:
                el = ET.SubElement(opts, key)
            el.text = value
        peer = ET.SubElement(root, "device", id=other.id, name="other", compression="metadata",
                             introducer="false")
        ET.SubElement(peer, "address").text = f"tcp://127.0.0.1:{other.listen}"
        for folder in root.findall("folder"):
            root.remove(folder)
        folder = ET.Element("folder", id="bench", label="bench", path=self.folder,
                            type="sendreceive", rescanIntervalS="86400", fsWatcherEnabled="true",
                            fsWatcherDelayS="1", ignorePerms="false", autoNormalize="true")
        ET.SubElement(folder, "device", id=self.id)
        ET.SubElement(folder, "device", id=other.id)
        ET.SubElement(folder, "paused").text = "true" if paused else "false"
        root.insert(0, folder)
        tree.write(path)

    def start(self):
        self.proc = start(
            ["syncthing", "serve", f"--home={self.home}", "--no-browser", "--no-restart",
             "--no-upgrade", f"--logfile={os.path.join(self.home, 'log.txt')}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, STNODEFAULTFOLDER="1", STNOUPGRADE="1"))
        self.api = Json(self.gui, {"X-API-Key": self.key})

        def up():
            try:
                self.api.call("GET", "/rest/system/ping")
                return True
            except (OSError, http.client.HTTPException, RuntimeError):
                return False

        wait_for(up, 60, "syncthing's API", 0.05)

    def stop(self):
        if self.proc:
            end(self.proc)
            self.proc = None

    def pid(self):
        """The process that syncs (syncthing runs itself in a child and watches it)."""
        kids = children(self.proc.pid)
        return kids[0] if kids else self.proc.pid

    def status(self):
        return self.api.call("GET", "/rest/db/status?folder=bench")

    def connected_to(self, other):
        conns = self.api.call("GET", "/rest/system/connections")["connections"]
        return conns.get(other.id, {}).get("connected", False)


class Pair:
    """Two syncthing instances sharing one folder: `a` holds the data."""

    def __init__(self, work, source):
        self.a = Syncthing(work, "a", source)
        self.b = Syncthing(work, "b", tempfile.mkdtemp(dir=work, prefix="peer-"))
        for side in (self.a, self.b):
            os.makedirs(os.path.join(side.folder, ".stfolder"), exist_ok=True)
        # A's folder waits, paused, until both are up and connected: the
        # figure starts when it may scan.
        self.a.configure(self.b, paused=True)
        self.b.configure(self.a, paused=False)
        self.a.start()
        self.b.start()
        wait_for(lambda: self.a.connected_to(self.b), 60, "the two instances to connect", 0.05)

    def first_sync(self, count):
        """Seconds from A's folder resumed to B holding all `count` files."""
        start = time.perf_counter()
        self.a.api.call("PATCH", "/rest/config/folders/bench", {"paused": False})
        self.wait_in_sync(count)
        return time.perf_counter() - start

    def wait_in_sync(self, count):
        def done():
            s = self.b.status()
            return (s["state"] == "idle" and s["needTotalItems"] == 0 and
                    s["inSyncFiles"] == count and s["globalFiles"] == count)

        wait_for(done, 24 * 3600, "syncthing to finish", 0.05)

    def rescan(self):
        """Seconds of a rescan of A's folder (the call returns when it is done)."""
        start = time.perf_counter()
        self.a.api.call("POST", "/rest/db/scan?folder=bench")
        return time.perf_counter() - start

    def stop(self):
        self.a.stop()
        self.b.stop()


# ---- the workloads --------------------------------------------------------------


def write_tree(args, kind, root, count, mib=0):
    cmd = [os.path.join(args.build, "bench", "sync", "sync_bench"), "--write-tree", kind, root,
           str(count)]
    if kind == "tree":
        cmd.append(str(mib))
    subprocess.run(cmd, check=True)
    subprocess.run(["sync"], check=True)


def row(name, ours, theirs, unit, note=""):
    ratio = theirs / ours if ours > 0 else float("nan")
    print(f"  {name:<44} velmora {ours:9.2f} {unit:<4} syncthing {theirs:9.2f} {unit:<4} "
          f"ratio {ratio:5.2f}{note}", flush=True)


def med(values):
    return statistics.median(values)


def bench_first_push(args, work, label, kind, count, mib=0):
    seconds_v, rss_v, server_v, seconds_s, rss_a, rss_b = [], [], [], [], [], []
    for _ in range(args.runs):
        root = tempfile.mkdtemp(dir=work, prefix="data-")
        write_tree(args, kind, root, count, mib)
        files = file_count(root)
        v = Velmora(args.build, work)
        v.start()
        s, rss = v.sync_once(root)
        seconds_v.append(s)
        rss_v.append(rss)
        server_v.append(v.server_peak_kib())
        v.stop()
        pair = Pair(work, root)
        seconds_s.append(pair.first_sync(files))
        rss_a.append(peak_kib(pair.a.pid()))
        rss_b.append(peak_kib(pair.b.pid()))
        pair.stop()
        shutil.rmtree(root)
        shutil.rmtree(pair.b.folder)
    print(f"{label}:")
    row("time", med(seconds_v), med(seconds_s), "s",
        f"   (velmora runs {', '.join(f'{x:.2f}' for x in seconds_v)}; "
        f"syncthing {', '.join(f'{x:.2f}' for x in seconds_s)})")
    row("peak memory, the side that sends", med(rss_v) / 1024, med(rss_a) / 1024, "MiB")
    row("peak memory, the side that receives", med(server_v) / 1024, med(rss_b) / 1024, "MiB",
        "   (velmora: the server)")


def bench_no_change(args, work, count):
    root = tempfile.mkdtemp(dir=work, prefix="data-")
    write_tree(args, "small", root, count)
    files = file_count(root)
    v = Velmora(args.build, work)
    v.start()
    v.sync_once(root)
    v.sync_once(root)  # warm
    ours = [v.sync_once(root) for _ in range(args.runs)]
    v.stop()
    pair = Pair(work, root)
    pair.first_sync(files)
    pair.rescan()  # warm
    theirs, peaks = [], []
    for _ in range(args.runs):
        reset_peak(pair.a.pid())
        base = peak_kib(pair.a.pid())
        theirs.append(pair.rescan())
        peaks.append((peak_kib(pair.a.pid()), base))
    pair.stop()
    shutil.rmtree(root)
    shutil.rmtree(pair.b.folder)
    print(f"no change over {count} files (velmora: sync --once; syncthing: a rescan):")
    row("time", med([s for s, _ in ours]), med(theirs), "s",
        f"   (velmora runs {', '.join(f'{s:.2f}' for s, _ in ours)}; "
        f"syncthing {', '.join(f'{x:.2f}' for x in theirs)})")
    row("peak memory", med([r for _, r in ours]) / 1024, med([p for p, _ in peaks]) / 1024, "MiB",
        "   (velmora: the whole run; syncthing: the running process, peak during the rescan)")


def bench_edit(args, work, count):
    root = tempfile.mkdtemp(dir=work, prefix="data-")
    write_tree(args, "small", root, count)
    files = file_count(root)
    every = sorted(os.path.relpath(os.path.join(d, f), root)
                   for d, _, names in os.walk(root) for f in names)
    edited = every[len(every) // 2]
    name = os.path.basename(edited)

    v = Velmora(args.build, work)
    v.start()
    v.sync_once(root)
    cont = start([v.cli, "sync", root], env=v.env, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    time.sleep(3)  # its first cycle over a folder already in sync
    ours = []
    for i in range(args.runs + 1):
        content = f"edit {i} {time.time()}\n".encode()
        want = hashlib.sha256(content).hexdigest()
        t0 = time.perf_counter()
        with open(os.path.join(root, edited), "wb") as f:
            f.write(content)
        wait_for(lambda: v.server_hash(name) == want, 120, "the edit on the server")
        ours.append(time.perf_counter() - t0)
        time.sleep(1)
    end(cont)
    v.stop()

    pair = Pair(work, root)
    pair.first_sync(files)
    target = os.path.join(pair.b.folder, edited)

    def arrived(want):
        try:
            with open(target, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest() == want
        except OSError:
            return False

    theirs = []
    for i in range(args.runs + 1):
        content = f"edit {i} {time.time()}\n".encode()
        want = hashlib.sha256(content).hexdigest()
        t0 = time.perf_counter()
        with open(os.path.join(root, edited), "wb") as f:
            f.write(content)
        wait_for(lambda: arrived(want), 120, "the edit on the other instance")
        theirs.append(time.perf_counter() - t0)
        time.sleep(1)
    pair.stop()
    shutil.rmtree(root)
    shutil.rmtree(pair.b.folder)
    ours, theirs = ours[1:], theirs[1:]  # the first of each warms up
    print(f"one edit until it is on the other side (continuous; folder of {count} files):")
    row("latency", med(ours), med(theirs), "s",
        f"   (velmora {', '.join(f'{x:.2f}' for x in ours)}; "
        f"syncthing {', '.join(f'{x:.2f}' for x in theirs)}; syncthing waits 1 s for its watcher)")


def main():
    here = os.path.dirname(os.path.realpath(__file__))
    parser = argparse.ArgumentParser(description="velmora beside syncthing")
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="first-push,small-first-push,no-change,edit")
    parser.add_argument("--dir", default=os.environ.get("VELMORA_BENCH_DIR", "/tmp"))
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    if shutil.which("syncthing") is None:
        die("syncthing is missing: run scripts/setup")
    if not os.path.exists("/usr/bin/time"):
        die("/usr/bin/time is missing: run scripts/setup")
    # velmora-cloudcmd keeps its session in a Secret Service: a throw-away
    # D-Bus session with gnome-keyring when none is there.
    if "VELMORA_PEERS_KEYRING" not in os.environ:
        keyring = tempfile.mkdtemp(prefix="velmora-peers-keyring-")
        os.execvp("dbus-run-session", [
            "dbus-run-session", "--", "env", f"VELMORA_PEERS_KEYRING={keyring}", "sh", "-c",
            'printf %s bench | HOME="$VELMORA_PEERS_KEYRING" gnome-keyring-daemon --unlock '
            '--components=secrets >/dev/null && exec "$0" "$@"',
            sys.executable, os.path.realpath(__file__)] + sys.argv[1:])

    def scaled(n):
        return max(1, int(n * args.scale))

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    only = args.only.split(",")
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="velmora-peers-") as work:
        version = subprocess.run(["syncthing", "--version"], text=True,
                                 capture_output=True).stdout.split()[1]
        print(f"velmora beside syncthing {version} in {work}; medians of {args.runs} runs; "
              "ratio = syncthing / velmora", flush=True)
        try:
            run(args, work, only, scaled)
        finally:
            end_all()


def run(args, work, only, scaled):
    if "first-push" in only:
        bench_first_push(args, work, f"first push, {scaled(2000)} files / {scaled(1024)} MiB",
                         "tree", scaled(2000), scaled(1024))
    if "small-first-push" in only:
        bench_first_push(args, work, f"first push, {scaled(10000)} small files", "small",
                         scaled(10000))
    if "no-change" in only:
        bench_no_change(args, work, scaled(100000))
    if "edit" in only:
        bench_edit(args, work, scaled(1000))


if __name__ == "__main__":
    main()
