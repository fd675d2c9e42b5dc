#!/usr/bin/env bash
# Upload and download throughput of velmora-devserver on loopback, driven by
# curl the way the client drives it (initiate, 10 MiB multipart chunks over one
# kept-alive connection, complete; then one streamed download).
#
# Run:   cmake --build BUILD --target bench_server_transfer
#   or:  bench/server/transfer_bench.sh BUILD/server/velmora-devserver [SIZE_MIB]
# SIZE_MIB defaults to 1024 (1 GiB). Prints MB/s each way (1 MB = 10^6 bytes)
# and the server's peak resident memory (VmHWM), which must not grow with the
# file size. Baseline on the 2-core development VM: see BASELINE below.
#
# Baseline (1 GiB, RelWithDebInfo, shared 2-core VM, loopback), when the
# server was Qt HttpServer 6.4 (each body held whole in memory, one request at
# a time): upload 194 MB/s (chunks + completion hash), download 565 MB/s
# (0.35), server peak memory 61 MiB. Figures of the Beast server: see the
# closing note of the change that brought it, or run it.
set -euo pipefail

server_bin=${1:?usage: transfer_bench.sh PATH/TO/velmora-devserver [SIZE_MIB]}
size_mib=${2:-1024}
chunk=10485760
password=bench-password-1

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "$password" | "$server_bin" add-user --data "$work/data" --company Bench \
  --email bench@velmora.test --name Bench >/dev/null
"$server_bin" --port 0 --ws-port 0 --data "$work/data" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^realtime ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
rest=$(sed -n 's/^rest //p' "$work/server.out")
api="$rest/api/v1"

json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

token=$(curl -sf -X POST "$api/auth/login" -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench@velmora.test\",\"password\":\"$password\",\"device_name\":\"bench\"}" |
  json '["data"]["token"]')
auth="Authorization: Bearer $token"

echo "making a ${size_mib} MiB file of random bytes…"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/big.bin"
size=$(stat -c %s "$work/big.bin")
expected=$(sha256sum "$work/big.bin" | cut -d' ' -f1)
mkdir "$work/chunks"
split -b $chunk -d -a 5 "$work/big.bin" "$work/chunks/c"
chunks=$(ls "$work/chunks" | wc -l)

upload=$(curl -sf -X POST "$api/files/upload/initiate" -H "$auth" -H 'Content-Type: application/json' \
  -d "{\"name\":\"big.bin\",\"size\":$size,\"mime_type\":\"application/octet-stream\",\"chunk_size\":$chunk}" |
  json '["data"]["upload_uuid"]')

# One curl process, one connection, every chunk in turn.
: >"$work/curl.cfg"
i=0
for f in "$work"/chunks/c*; do
  {
    [[ $i -gt 0 ]] && echo "next"
    echo "url = \"$api/files/upload/$upload/chunk\""
    echo "header = \"$auth\""
    echo "header = \"Expect:\""
    echo "form = \"index=$i\""
    echo "form = \"chunk=@$f;filename=chunk;type=application/octet-stream\""
    echo "output = /dev/null"
    echo "fail"
    echo "silent"
  } >>"$work/curl.cfg"
  i=$((i + 1))
done

# The files just made are written out first, so that their writing does not
# fall into either figure.
sync
t0=$(date +%s.%N)
curl -K "$work/curl.cfg"
tm=$(date +%s.%N)
file_json=$(curl -sf -X POST "$api/files/upload/$upload/complete" -H "$auth")
t1=$(date +%s.%N)
echo "chunks $(python3 -c "print(round($tm-$t0,3))") s, complete $(python3 -c "print(round($t1-$tm,3))") s"
uuid=$(echo "$file_json" | json '["data"]["uuid"]')
stored=$(echo "$file_json" | json '["data"]["hash_sha256"]')
[[ $stored == "$expected" ]] || { echo "hash mismatch after upload: $stored" >&2; exit 1; }

rm -rf "$work/chunks" "$work/big.bin"
sync
t2=$(date +%s.%N)
curl -sf -H "$auth" -o "$work/down.bin" "$api/sync/download/$uuid"
t3=$(date +%s.%N)
got=$(sha256sum "$work/down.bin" | cut -d' ' -f1)
[[ $got == "$expected" ]] || { echo "hash mismatch after download" >&2; exit 1; }

peak_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")
python3 - "$size" "$t0" "$t1" "$t2" "$t3" "$peak_kib" "$chunks" <<'PY'
import sys
size, t0, t1, t2, t3, peak, chunks = sys.argv[1:]
size = int(size)
up = size / (float(t1) - float(t0)) / 1e6
down = size / (float(t3) - float(t2)) / 1e6
print(f"file: {size / 1048576:.0f} MiB in {chunks} chunks")
print(f"upload (chunks + complete): {up:.0f} MB/s   (goal: several hundred MB/s)")
print(f"download (streamed to a file): {down:.0f} MB/s   (goal: several hundred MB/s)")
print(f"upload / download: {up / down:.2f}   (goal: >= 0.8)")
print(f"server peak memory (VmHWM): {int(peak) / 1024:.0f} MiB   (goal: independent of file size)")
PY
