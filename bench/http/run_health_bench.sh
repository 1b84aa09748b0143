#!/usr/bin/env bash
# Load test of the HTTP server: requests per second of GET /health, measured with wrk on loopback
# against a Release build of quorvel-server running 2 event-loop threads and 2 worker threads.
# The goal is at least 20,000 requests/s.
#
# Usage: bench/http/run_health_bench.sh [SERVER_BINARY] [SECONDS] [CONNECTIONS]
#   SERVER_BINARY  default: build/bench/backend/quorvel-server (make bench), else build/release/...
#   SECONDS        length of the measured run (default 10)
#   CONNECTIONS    concurrent keep-alive connections (default 64)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
server="${1:-}"
if [ -z "$server" ]; then
  for candidate in "$root/build/bench/backend/quorvel-server" "$root/build/release/backend/quorvel-server"; do
    if [ -x "$candidate" ]; then server="$candidate"; break; fi
  done
fi
seconds="${2:-10}"
connections="${3:-64}"
if [ -z "$server" ] || [ ! -x "$server" ]; then
  echo "no quorvel-server binary: run 'make bench' first or pass its path" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh test)" >&2; exit 2; }

log="$(mktemp)"
"$server" --port 0 --root "$root" --io-threads 2 --workers 2 >"$log" 2>&1 &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

port=""
for _ in $(seq 1 250); do
  port="$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)"
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.02
done
[ -n "$port" ] || { echo "the server did not start listening" >&2; cat "$log" >&2; exit 1; }

url="http://127.0.0.1:$port/health"
# A short warm-up, then the measured run.
wrk -t2 -c"$connections" -d2s "$url" >/dev/null
result="$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$url")"
echo "$result"
rps="$(echo "$result" | awk '/^Requests\/sec:/ {print $2}')"
echo "GET /health: ${rps} requests/s (server: 2 event-loop threads, 2 workers; wrk: 2 threads, ${connections} connections)"
