#!/usr/bin/env bash
# Load test of the HTTP server, measured with wrk on loopback against a Release build of
# quorvel-server running 2 event-loop threads and 2 worker threads, over a temporary tree with its
# own .env and database:
#   GET /health          no token; goal at least 20,000 requests/s
#   GET /api/auth/me     a bearer token verified and its account read from SQLite on every request;
#                        goal at least 5,000 requests/s
#
# Usage: bench/http/run_http_bench.sh [SERVER_BINARY] [SECONDS] [CONNECTIONS]
#   SERVER_BINARY  default: build/bench/backend/quorvel-server (make bench), else build/release/...
#   SECONDS        length of each measured run (default 10)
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
command -v python3 >/dev/null || { echo "python3 is needed to sign in" >&2; exit 2; }

# A tree of its own: fresh keys and super administrator, the source tree's web folder, a new database.
tree="$(mktemp -d)"
mkdir -p "$tree/backend"
ln -s "$root/backend/web" "$tree/backend/web"
bash "$root/scripts/create-env.sh" "$tree" >/dev/null
log="$tree/server.log"
CALL_TELEPHONY_MODE=simulated EMAIL_DELIVERY_MODE=console \
  "$server" --port 0 --root "$tree" --io-threads 2 --workers 2 >"$log" 2>&1 &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$tree"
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

# Signs in as the tree's super administrator; the token goes only to wrk, never to the output.
token="$(python3 - "$tree/.env" "$port" <<'PY'
import json, re, sys, urllib.request
settings = open(sys.argv[1], encoding="utf-8").read()
email = re.search(r"^SUPER_ADMIN_EMAIL=(\S+)$", settings, re.M).group(1)
password = re.search(r"^SUPER_ADMIN_PASSWORD='([^']*)'$", settings, re.M).group(1)
request = urllib.request.Request(
    f"http://127.0.0.1:{sys.argv[2]}/api/auth/login",
    data=json.dumps({"email": email, "password": password}).encode(),
    headers={"Content-Type": "application/json"})
print(json.load(urllib.request.urlopen(request))["access_token"])
PY
)"

measure() {  # label, path, wrk options...
  local label="$1" path="$2"
  shift 2
  wrk -t2 -c"$connections" -d2s "$@" "http://127.0.0.1:$port$path" >/dev/null  # warm-up
  local result
  result="$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$@" "http://127.0.0.1:$port$path")"
  echo "$result"
  local rps non2xx
  rps="$(echo "$result" | awk '/^Requests\/sec:/ {print $2}')"
  non2xx="$(echo "$result" | awk '/Non-2xx/ {print $NF}')"
  echo "$label: ${rps} requests/s${non2xx:+ (non-2xx answers: $non2xx)} (server: 2 event-loop threads, 2 workers; wrk: 2 threads, ${connections} connections)"
  echo
}

measure "GET /health" /health
measure "GET /api/auth/me" /api/auth/me -H "Authorization: Bearer $token"
