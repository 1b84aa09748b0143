#!/usr/bin/env bash
# Starts the server on a free loopback port over a fresh tree in a temporary folder (console e-mail
# delivery), installs the locked browser driver, runs the registration page test in the system's
# Chromium, and stops the server again.
# Usage: run_register_page_test.sh SERVER_BINARY SOURCE_DIR OUTPUT_DIR
set -euo pipefail

server_binary="$1"
source_dir="$(cd "$2" && pwd)"
output_dir="$3"
mkdir -p "$output_dir"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
mkdir -p "$root/backend"
cp -r "$source_dir/backend/web" "$root/backend/web"
bash "$source_dir/scripts/create-env.sh" "$root" >/dev/null

# A port that is free now may be taken by another program before the server binds it: the server
# is started again on another port until it announces that it listens on the one it was given (a
# server that failed to bind ends at once), so that the page never talks to someone else's server.
start_server() {
  port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  base="http://127.0.0.1:$port"
  # Only what the server needs: the machine's own settings never reach it.
  env -i PATH="$PATH" HOME="$work" \
    CALL_TELEPHONY_MODE=simulated EMAIL_DELIVERY_MODE=console INVITATION_REGISTRATION_URL="$base/register" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    "$server_binary" --host 127.0.0.1 --port "$port" --root "$root" >"$work/server.log" 2>&1 &
  server_pid=$!
  # A hang guard only: the loop ends on the announcement or on the server's end.
  for _ in $(seq 1200); do
    if grep -q "listening on http://127.0.0.1:$port " "$work/server.log"; then return 0; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" || true
      server_pid=""
      return 1
    fi
    sleep 0.1
  done
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  return 1
}
started=""
for _ in 1 2 3 4 5; do
  if start_server; then started=yes; break; fi
done
if [ -z "$started" ]; then
  echo "the server did not start"
  cat "$work/server.log"
  exit 1
fi

status=0
(
  cd "$source_dir/tests/browser"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
) || status=$?
if [ "$status" -eq 0 ]; then
  node "$source_dir/tests/browser/register_page.mjs" --base "$base" --server-log "$work/server.log" \
    --profile "$work" --screenshot "$output_dir/register_page.png" || status=$?
fi

if [ "$status" -ne 0 ]; then
  echo "--- server output (registration links redacted) ---"
  sed -E 's/invite=[A-Za-z0-9_-]+/invite=<redacted>/g' "$work/server.log"
fi
exit "$status"
