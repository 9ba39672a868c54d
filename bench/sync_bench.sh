#!/usr/bin/env bash
# Benchmarks the update client on a release of about 1 GiB served by nginx on loopback, against
# standard tools on the same files, each ratio measured in this one run:
#   1. cold sync into an empty directory  vs  curl fetching the same blobs over one kept-alive
#      connection, then sha256sum of the results;
#   2. sync where nothing changed  vs  openssl dgst -sha256 over the same files;
#   3. peak resident memory of the cold sync.
# Each side runs ROUNDS times, alternating; the best time of each side counts.
#
# Usage: bench/sync_bench.sh [BIG_MIB_LIST [SMALL_COUNT [ROUNDS]]]
#        defaults: "100,200,300,300" (MiB), 2000 small files of 1-64 KiB, 3 rounds.
# Needs: cmake, a C++ compiler, nginx, curl, openssl, sha256sum, python3; about 3 GiB in /tmp.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
big=${1:-100,200,300,300}
small=${2:-2000}
rounds=${3:-3}

work=$(mktemp -d /tmp/korvel-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

build=${KORVEL_BENCH_BUILD:-$src/build-bench}
echo "building korvel-sync-bench in $build ..."
cmake -S "$src/bench" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$build" --target korvel-sync-bench -j"$(nproc)" >>"$work/cmake.log" 2>&1 || { tail -40 "$work/cmake.log"; exit 1; }
client=$build/korvel-sync-bench

echo "generating the release ..."
python3 "$src/bench/make_release.py" "$work/release" "$big" "$small"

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
  keepalive_requests 100000;
  gzip on;
  gzip_types application/json;
  server {
    listen 127.0.0.1:$port;
    location /updates/ { alias $work/release/; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
base=http://127.0.0.1:$port/updates

# One curl run for all blobs: the URLs of one invocation share a kept-alive connection.
python3 - "$work/release/windows-amd64/manifest.json" "$base" "$work/curl" >"$work/curl.cfg" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for f in m["files"]:
    print('url = "%s/windows-amd64/blobs/%s"' % (sys.argv[2], f["sha256"]))
    print('output = "%s/%s"' % (sys.argv[3], f["sha256"]))
PY

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

best_cold= best_curl= best_warm= best_dgst= peak_kib=0
for round in $(seq "$rounds"); do
  rm -rf "$work/install" "$work/curl"
  sync
  t0=$(now)
  curl -sS --fail --create-dirs --config "$work/curl.cfg"
  (cd "$work/curl" && sha256sum -- * >"$work/sums")
  t1=$(now)
  t_curl=$(elapsed "$t0" "$t1")
  rm -rf "$work/curl"
  sync

  t0=$(now)
  out=$("$client" "$base" "$work/install")
  t1=$(now)
  t_cold=$(elapsed "$t0" "$t1")
  kib=${out##*maxrss_kib=}
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
  sync

  t0=$(now)
  out=$("$client" "$base" "$work/install")
  t1=$(now)
  t_warm=$(elapsed "$t0" "$t1")
  case $out in changed=0\ *) ;; *) echo "no-change sync changed files: $out"; exit 1 ;; esac

  t0=$(now)
  find "$work/install" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
  t1=$(now)
  t_dgst=$(elapsed "$t0" "$t1")

  echo "round $round: cold $t_cold s, curl+sha256sum $t_curl s, no-change $t_warm s, openssl dgst $t_dgst s"
  best_cold=$(min "$best_cold" "$t_cold"); best_curl=$(min "$best_curl" "$t_curl")
  best_warm=$(min "$best_warm" "$t_warm"); best_dgst=$(min "$best_dgst" "$t_dgst")
done

total_mib=$(du -sm --apparent-size "$work/install" | cut -f1)
echo
echo "release: $(find "$work/install" -type f | wc -l) files, $total_mib MiB; best of $rounds rounds"
awk -v c="$best_cold" -v b="$best_curl" 'BEGIN { printf "1. cold sync        %7.3f s   curl + sha256sum  %7.3f s   ratio %.2f  (target <= 1.0)\n", c, b, c / b }'
awk -v c="$best_warm" -v b="$best_dgst" 'BEGIN { printf "2. no-change sync   %7.3f s   openssl dgst      %7.3f s   ratio %.2f  (target <= 1.1)\n", c, b, c / b }'
awk -v k="$peak_kib" 'BEGIN { printf "3. peak resident memory of the cold sync: %.1f MiB  (target < 32 MiB)\n", k / 1024 }'
