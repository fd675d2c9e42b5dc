#!/usr/bin/env bash
# What velmora-devserver spends on each small file of a first push:
# `velmora-cloudcmd sync --once` brings N files of SIZE bytes (10,000 × 4 KiB
# by default) to a fresh server, several runs. Prints, per run and as medians:
# the wall time of the sync, the server's CPU time (user + system, all its
# threads) per 10,000 files, and, from one more run with the server under
# `strace -c -f`, its system calls per file (all of them, and pread64 /
# pwrite64 / fsync / fdatasync one by one).
#
# Run:   cmake --build BUILD --target bench_server_small_files
#   or:  bench/server/small_files_bench.sh BUILD/server/velmora-devserver \
#          BUILD/src/velmora-cloudcmd [FILES] [SIZE] [RUNS]
# VELMORA_BENCH_STRACE=0 leaves the strace run out. Needs strace (scripts/setup) and a Secret Service for the CLI's session: the
# script starts a throw-away D-Bus session with gnome-keyring when none is
# there.
set -euo pipefail

server_bin=$(realpath "${1:?usage: small_files_bench.sh DEVSERVER CLOUDCMD [FILES] [SIZE] [RUNS]}")
cli_bin=$(realpath "${2:?usage: small_files_bench.sh DEVSERVER CLOUDCMD [FILES] [SIZE] [RUNS]}")
files=${3:-10000}
size=${4:-4096}
runs=${5:-3}

if [[ -z ${VELMORA_BENCH_KEYRING:-} ]]; then
  keyring=$(mktemp -d)
  trap 'rm -rf "$keyring"' EXIT
  exec dbus-run-session -- env VELMORA_BENCH_KEYRING="$keyring" bash -c '
    printf "%s" bench | HOME="$VELMORA_BENCH_KEYRING" gnome-keyring-daemon --unlock \
      --components=secrets >/dev/null
    exec "$0" "$@"' "$0" "$server_bin" "$cli_bin" "$files" "$size" "$runs"
fi

password=bench-password-1
work=$(mktemp -d "${VELMORA_BENCH_DIR:-/tmp}/velmora-small-files-XXXXXX")
server_pid=  # what was started: the server, or strace around it
pid=         # the server itself
stop_server() {
  # The server is ended, not strace: strace writes its count when its
  # tracee exits.
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || kill "$server_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
  server_pid=
  pid=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# The files: a hundred to a folder, pseudo-random content (nothing in common
# between two files, so each is stored once).
echo "making $files files of $size bytes…"
python3 - "$work/tree" "$files" "$size" <<'PY'
import os, random, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(31)
for i in range(count):
    d = os.path.join(root, f"d{i // 10000}", f"s{i // 100 % 100}")
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}.txt"), "wb") as f:
        f.write(rng.randbytes(size))
PY
sync

# CPU ticks (user + system) of a process and all its threads so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts a fresh server (under `strace -c -f` when $1 is "strace"), signs the
# CLI in and sets $api, $server_pid, $pid and $traced.
start_server() {
  local data=$work/data-$RANDOM
  rm -rf "$work/home" && mkdir -p "$work/home"
  echo "$password" | "$server_bin" add-user --data "$data" --company Bench \
    --email bench@velmora.test --name Bench >/dev/null
  traced=$work/strace.txt
  rm -f "$traced" "$work/server.out"
  if [[ ${1:-} == strace ]]; then
    strace -c -f -o "$traced" "$server_bin" --port 0 --ws-port 0 --data "$data" \
      --rate-limit 0 >"$work/server.out" 2>"$work/server.err" &
  else
    "$server_bin" --port 0 --ws-port 0 --data "$data" --rate-limit 0 \
      >"$work/server.out" 2>"$work/server.err" &
  fi
  server_pid=$!
  for _ in $(seq 200); do grep -q '^realtime ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
  api=$(sed -n 's/^rest //p' "$work/server.out")
  [[ -n $api ]] || { echo "the server did not start: $(cat "$work/server.err")" >&2; exit 1; }
  pid=$server_pid
  if [[ ${1:-} == strace ]]; then pid=$(pgrep -P "$server_pid"); fi
  echo "$password" | HOME="$work/home" "$cli_bin" --server "$api" login bench@velmora.test >/dev/null
}

hz=$(getconf CLK_TCK)
walls=()
cpus=()
for run in $(seq "$runs"); do
  start_server
  before=$(ticks "$pid")
  t0=$(date +%s.%N)
  HOME="$work/home" "$cli_bin" sync "$work/tree" --once >/dev/null 2>&1
  t1=$(date +%s.%N)
  after=$(ticks "$pid")
  stop_server
  wall=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
  cpu=$(python3 -c "print(f'{($after - $before) / $hz * 10000 / $files:.2f}')")
  echo "run $run: sync --once $wall s, server CPU $cpu s per 10,000 files"
  walls+=("$wall")
  cpus+=("$cpu")
done

if [[ ${VELMORA_BENCH_STRACE:-1} != 0 ]]; then
  start_server strace
  HOME="$work/home" "$cli_bin" sync "$work/tree" --once >/dev/null 2>&1
  stop_server
fi

python3 - "$files" "$traced" "${walls[*]}" "${cpus[*]}" <<'PY'
import io, os, re, statistics, sys
files, traced, walls, cpus = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
calls = {}
with open(traced) if os.path.exists(traced) else io.StringIO() as f:
    for line in f:
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
total = sum(calls.values())
walls = [float(w) for w in walls.split()]
cpus = [float(c) for c in cpus.split()]
print(f"{files} files: sync --once median {statistics.median(walls):.2f} s "
      f"(runs {', '.join(f'{w:.2f}' for w in walls)})")
print(f"server CPU per 10,000 files: median {statistics.median(cpus):.2f} s "
      f"(runs {', '.join(f'{c:.2f}' for c in cpus)})")
if calls:
  print(f"server system calls per file: {total / files:.1f} in all; " +
      ", ".join(f"{name} {calls.get(name, 0) / files:.1f}"
                for name in ("pread64", "pwrite64", "fsync", "fdatasync", "openat", "renameat2")))
  top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
  print("  most made: " + ", ".join(f"{n} {c / files:.1f}" for n, c in top))
PY
