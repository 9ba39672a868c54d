#!/usr/bin/env bash
# Benchmarks the update client against standard tools on the same files, served by nginx on
# loopback; every ratio is measured in this one run:
#   1. cold sync into an empty directory  vs  curl alone fetching the same blobs to disk over one
#      kept-alive connection (one curl invocation);
#   2. sync where nothing changed  vs  openssl dgst -sha256 over the same files in one process,
#      and vs the physical limit: the bytes divided by (openssl speed -evp sha256 x cores);
#   3. a release of many small files: cold sync vs curl alone, the cost per request;
#   4. peak resident memory of the runs above, and of a cold and a no-change sync of a manifest
#      of tiny files (16 distinct contents) just under the 8 MiB cap of the manifest reader; and
#      of korvel-setup itself, a no-change run on that manifest with its questions answered;
#   5. the time to decode that manifest, per MiB, in a process that decodes it once.
# With KORVEL_BENCH_BASELINE set to the bench build directory of another revision (made the same
# way: cmake -S <that tree>/bench -B DIR -DCMAKE_BUILD_TYPE=Release), parts 4 and 5 also run its
# programs (korvel-setup too, when DIR holds one), alternating with this one's, so the two compare within this run.
# The timed sides run ROUNDS times, alternating; the best time of each side counts.
#
# Usage: bench/sync_bench.sh [BIG_MIB_LIST [SMALL_COUNT [ROUNDS [MANY_COUNT [CAP_BYTES]]]]]
#        defaults: "100,200,300,300" (MiB) with 2000 files of 1-64 KiB, 3 rounds,
#        20000 files of 1-4 KiB, a manifest of 8388608 bytes ("0" skips a part).
# The install directories lie in KORVEL_BENCH_INSTALL (default: the work directory in /tmp); where
# the system says that disk seeks, the client hashes one file at a time.
# Needs: cmake, a C++ compiler, nginx, curl, openssl, python3; about 3 GiB in /tmp.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
big=${1:-100,200,300,300}
small=${2:-2000}
rounds=${3:-3}
many=${4:-20000}
cap=${5:-8388608}
cores=$(nproc)

work=$(mktemp -d /tmp/korvel-bench.XXXXXX)
inst=$(mktemp -d "${KORVEL_BENCH_INSTALL:-$work}/korvel-install.XXXXXX")
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$inst" "$work"
}
trap cleanup EXIT

build=${KORVEL_BENCH_BUILD:-$src/build-bench}
echo "building korvel-sync-bench in $build ..."
cmake -S "$src/bench" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$build" --target korvel-sync-bench -j"$cores" >>"$work/cmake.log" 2>&1 || { tail -40 "$work/cmake.log"; exit 1; }
client=$build/korvel-sync-bench
decoder=$build/korvel-decode-bench
baseline=${KORVEL_BENCH_BASELINE:-}
cmake --build "$build" --target korvel-decode-bench -j"$cores" >>"$work/cmake.log" 2>&1 || { tail -40 "$work/cmake.log"; exit 1; }
cmake --build "$build" --target korvel-setup -j"$cores" >>"$work/cmake.log" 2>&1 || { tail -40 "$work/cmake.log"; exit 1; }
if [ -n "$baseline" ] && { [ ! -x "$baseline/korvel-sync-bench" ] || [ ! -x "$baseline/korvel-decode-bench" ]; }; then
  echo "KORVEL_BENCH_BASELINE: no korvel-sync-bench and korvel-decode-bench in $baseline"; exit 1
fi

echo "generating the releases ..."
python3 "$src/bench/make_release.py" "$work/big" "$big" "$small"
[ "$many" -gt 0 ] && python3 "$src/bench/make_release.py" "$work/many" - "$many" 1024-4096
[ "$cap" -gt 0 ] && python3 "$src/bench/make_release.py" "$work/cap" - 72315 1-64 "$cap" 16

# nginx in the foreground, everything in $work. The manifest is served gzip-compressed; blobs go
# out as they are, to every client alike.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  types { application/json json; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  keepalive_requests 1000000;
  gzip on;
  gzip_types application/json;
  server {
    listen 127.0.0.1:$port;
    location /big/ { alias $work/big/; }
    location /many/ { alias $work/many/; }
    location /cap/ { alias $work/cap/; }
    # korvel-setup -host 127.0.0.1:PORT/cap asks for http://127.0.0.1:PORT/cap:7979/updates/...
    location /cap:7979/updates/ { alias $work/cap/; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

# curl_config NAME: one curl run for all blobs of a release; the URLs of one invocation share a
# kept-alive connection.
curl_config() {
  python3 - "$work/$1/windows-amd64/manifest.json" "http://127.0.0.1:$port/$1" "$inst/curl" \
    >"$work/$1.curl" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for f in m["files"]:
    print('url = "%s/windows-amd64/blobs/%s"' % (sys.argv[2], f["sha256"]))
    print('output = "%s/%s"' % (sys.argv[3], f["sha256"]))
PY
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

# Runs of the client set these: the wall time, the files changed, the peak memory in KiB.
t= changed= kib= threads=
run_curl() {  # run_curl NAME: writes where the client installs, so both write to the same disk
  rm -rf "$inst/curl"
  sync
  local t0 t1
  t0=$(now)
  curl -sS --fail --create-dirs --config "$work/$1.curl"
  t1=$(now)
  t=$(elapsed "$t0" "$t1")
  rm -rf "$inst/curl"
  sync
}
run_sync() {  # run_sync NAME DIR [PROGRAM]
  local t0 t1 out
  t0=$(now)
  out=$("${3:-$client}" "http://127.0.0.1:$port/$1" "$2")
  t1=$(now)
  t=$(elapsed "$t0" "$t1")
  changed=${out#changed=}
  changed=${changed%% *}
  threads=${out#*hash_threads=}
  threads=${threads%% *}
  kib=${out##*maxrss_kib=}
  sync
}

# --- 1 and 2: the release of about 1 GiB
curl_config big
best_cold= best_curl= best_warm= best_dgst= peak_cold=0 peak_warm=0
for round in $(seq "$rounds"); do
  run_curl big
  t_curl=$t
  rm -rf "$inst/install"
  run_sync big "$inst/install"
  t_cold=$t
  peak_cold=$(max "$peak_cold" "$kib")
  run_sync big "$inst/install"
  t_warm=$t
  peak_warm=$(max "$peak_warm" "$kib")
  [ "$changed" = 0 ] || { echo "no-change sync changed $changed files"; exit 1; }
  t0=$(now)
  (cd "$inst/install" && find . -type f -print0 | xargs -0 -s 2000000 -x openssl dgst -sha256 >/dev/null)
  t1=$(now)
  t_dgst=$(elapsed "$t0" "$t1")
  echo "round $round: cold $t_cold s, curl $t_curl s, no-change $t_warm s, openssl dgst $t_dgst s"
  best_cold=$(min "$best_cold" "$t_cold"); best_curl=$(min "$best_curl" "$t_curl")
  best_warm=$(min "$best_warm" "$t_warm"); best_dgst=$(min "$best_dgst" "$t_dgst")
done
big_bytes=$(du -sb --apparent-size "$inst/install" | cut -f1)
big_count=$(find "$inst/install" -type f | wc -l)
rm -rf "$inst/install"

# The physical limit of the no-change sync: every byte through SHA-256 on every core at once.
speed=$(openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null | awk '$1 == "sha256" { print $2 }')
speed=${speed%k}  # thousands of bytes per second
t_limit=$(awk -v b="$big_bytes" -v s="$speed" -v c="$cores" 'BEGIN { printf "%.3f", b / (s * 1000 * c) }')

# --- 3: many small files
if [ "$many" -gt 0 ]; then
  curl_config many
  best_many= best_many_curl= peak_many=0
  for round in $(seq "$rounds"); do
    run_curl many
    t_many_curl=$t
    rm -rf "$inst/install"
    run_sync many "$inst/install"
    t_many=$t
    peak_many=$(max "$peak_many" "$kib")
    echo "round $round: $many small files: cold $t_many s, curl $t_many_curl s"
    best_many=$(min "$best_many" "$t_many"); best_many_curl=$(min "$best_many_curl" "$t_many_curl")
  done
  rm -rf "$inst/install"
fi

# setup_run PROGRAM DIR: korvel-setup itself on the manifest at the cap, its questions answered as
# a player would (account, password, two defaults, no launch), with a PowerShell that succeeds
# silently and nothing else of the caller's environment. Sets kib to its peak resident memory.
mkdir -p "$work/setup/bin" "$work/setup/local"
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/setup/bin/powershell.exe"
chmod +x "$work/setup/bin/powershell.exe"
setup_run() {
  kib=$(printf 'player\nsecret\n\n\nn\n' | python3 -c '
import resource, subprocess, sys
if subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode != 0:
    sys.exit("korvel-setup failed")
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' \
    env -i "LOCALAPPDATA=$work/setup/local" "PATH=$work/setup/bin:/usr/bin:/bin" \
    "$1" -host "127.0.0.1:$port/cap" -dir "$2")
}

# --- 4 and 5: a manifest at the cap
# cap_run PROGRAM_DIR: a cold and a no-change sync, then the decode time; sets the cap_* figures.
cap_run() {
  rm -rf "$inst/install"
  run_sync cap "$inst/install" "$1/korvel-sync-bench"
  cap_cold=$kib
  run_sync cap "$inst/install" "$1/korvel-sync-bench"
  cap_warm=$kib cap_warm_t=$t
  [ "$changed" = 0 ] || { echo "no-change sync changed $changed files"; exit 1; }
  # The best of ten processes that each decode once, as every run of the program does: decoding
  # again in one process reuses the pages that the heap kept from the last decode, which no run
  # of the program has, and so measures the allocator's trimming as much as the decoder.
  local out
  cap_decode=
  for _ in $(seq 10); do
    out=$("$1/korvel-decode-bench" "$work/cap/windows-amd64/manifest.json" 1)
    cap_decode=$(min "$cap_decode" "${out##*ms_per_mib=}")
  done
}
if [ "$cap" -gt 0 ]; then
  cap_bytes=$(stat -c %s "$work/cap/windows-amd64/manifest.json")
  peak_cap_cold=0 peak_cap_warm=0 best_decode= base_cap_cold=0 base_cap_warm=0 base_decode=
  peak_setup=0 base_setup=0
  base_has_setup=
  [ -n "$baseline" ] && [ -x "$baseline/korvel-setup" ] && base_has_setup=1
  # The install directories of korvel-setup, filled once by a cold run that is not counted.
  setup_run "$build/korvel-setup" "$inst/setup"
  [ -n "$base_has_setup" ] && setup_run "$baseline/korvel-setup" "$inst/setup-base"
  for round in $(seq "$rounds"); do
    cap_run "$build"
    peak_cap_cold=$(max "$peak_cap_cold" "$cap_cold"); peak_cap_warm=$(max "$peak_cap_warm" "$cap_warm")
    best_decode=$(min "$best_decode" "$cap_decode")
    setup_run "$build/korvel-setup" "$inst/setup"
    peak_setup=$(max "$peak_setup" "$kib")
    line="round $round: manifest at the cap: peak $cap_cold / $cap_warm KiB, korvel-setup $kib KiB, decode $cap_decode ms/MiB"
    if [ -n "$baseline" ]; then
      cap_run "$baseline"
      base_cap_cold=$(max "$base_cap_cold" "$cap_cold"); base_cap_warm=$(max "$base_cap_warm" "$cap_warm")
      base_decode=$(min "$base_decode" "$cap_decode")
      line="$line; baseline: peak $cap_cold / $cap_warm KiB, decode $cap_decode ms/MiB"
      if [ -n "$base_has_setup" ]; then
        setup_run "$baseline/korvel-setup" "$inst/setup-base"
        base_setup=$(max "$base_setup" "$kib")
        line="$line, korvel-setup $kib KiB"
      fi
    fi
    echo "$line"
  done
  rm -rf "$inst/install" "$inst/setup" "$inst/setup-base"
fi

echo
echo "release: $big_count files, $((big_bytes >> 20)) MiB; $cores cores; best of $rounds rounds"
echo "install directory: $inst; hashing threads there: $threads"
awk -v c="$best_cold" -v b="$best_curl" 'BEGIN { printf "1. cold sync        %7.3f s   curl alone         %7.3f s   ratio %.2f  (target <= 1.10)\n", c, b, c / b }'
awk -v c="$best_warm" -v b="$best_dgst" 'BEGIN { printf "2. no-change sync   %7.3f s   openssl dgst       %7.3f s   ratio %.2f  (target <= 0.60)\n", c, b, c / b }'
awk -v c="$best_warm" -v b="$t_limit" -v s="$speed" -v n="$cores" 'BEGIN { printf "   no-change sync   %7.3f s   physical limit     %7.3f s   ratio %.2f  (%.0f MB/s x %d cores)\n", c, b, c / b, s / 1000, n }'
if [ "$many" -gt 0 ]; then
  awk -v c="$best_many" -v b="$best_many_curl" -v n="$many" 'BEGIN { printf "3. %d files of 1-4 KiB: cold sync %7.3f s   curl alone %7.3f s   ratio %.2f  (target <= 1.3)\n", n, c, b, c / b }'
fi
echo "4. peak resident memory"
awk -v a="$peak_cold" -v b="$peak_warm" 'BEGIN { printf "   release above: cold sync %.1f MiB, no-change sync %.1f MiB  (target <= 16 MiB)\n", a / 1024, b / 1024 }'
if [ "$many" -gt 0 ]; then
  awk -v a="$peak_many" 'BEGIN { printf "   small files:   cold sync %.1f MiB\n", a / 1024 }'
fi
if [ "$cap" -gt 0 ]; then
  awk -v a="$peak_cap_cold" -v b="$peak_cap_warm" -v m="$cap_bytes" 'BEGIN { printf "   manifest of %d bytes, 72315 files: cold sync %.1f MiB, no-change sync %.1f MiB  (target <= 24 MiB)\n", m, a / 1024, b / 1024 }'
  [ -n "$baseline" ] && awk -v a="$base_cap_cold" -v b="$base_cap_warm" 'BEGIN { printf "   baseline:                                cold sync %.1f MiB, no-change sync %.1f MiB\n", a / 1024, b / 1024 }'
  awk -v a="$peak_setup" 'BEGIN { printf "   korvel-setup itself on that manifest, no-change run: %.1f MiB  (target <= 24 MiB)\n", a / 1024 }'
  [ -n "$base_has_setup" ] && awk -v a="$base_setup" 'BEGIN { printf "   baseline korvel-setup:                               %.1f MiB\n", a / 1024 }'
  awk -v d="$best_decode" 'BEGIN { printf "5. manifest decode  %7.2f ms per MiB\n", d }'
  [ -n "$baseline" ] && awk -v d="$best_decode" -v b="$base_decode" 'BEGIN { printf "   baseline         %7.2f ms per MiB   ratio %.2f  (target <= 1.00)\n", b, d / b }'
fi
exit 0  # a run without a baseline must not end on the status of its last test
