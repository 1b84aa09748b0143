#!/usr/bin/env bash
# Installs the locked official OpenAI SDK and TypeScript (npm ci, into the build folder) and holds
# the wire recorded by the suites' runs against the fake service to the SDK's types and rules.
# Without npm or the registry the check is skipped (exit 77), except under CI=true, where it fails.
# Usage: run_openai_sdk_test.sh SOURCE_DIR SDK_DIR WORK_DIR RECORDS_DIR [--expect-failure TEXT]
set -euo pipefail

source_dir="$(cd "$1" && pwd)"
sdk_root="$2"
work_dir="$3"
records_dir="$4"
shift 4

unavailable() {
  if [ "${CI:-}" = "true" ]; then
    echo "$1 (required under CI=true)"
    exit 1
  fi
  echo "$1: skipped"
  exit 77
}

command -v npm >/dev/null 2>&1 || unavailable "npm is not installed"
command -v node >/dev/null 2>&1 || unavailable "node is not installed"

mkdir -p "$sdk_root" "$work_dir"
# Installed again only when the lock changed, so that the check costs no download on every run; the
# checks that share the installation wait for each other here.
exec 9>"$sdk_root.lock"
flock 9
if ! cmp -s "$source_dir/package-lock.json" "$sdk_root/package-lock.json" ||
   [ ! -f "$sdk_root/node_modules/openai/package.json" ] ||
   [ ! -f "$sdk_root/node_modules/typescript/bin/tsc" ]; then
  cp "$source_dir/package.json" "$source_dir/package-lock.json" "$sdk_root/"
  if ! (cd "$sdk_root" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
    rm -f "$sdk_root/package-lock.json"
    unavailable "the locked SDK could not be installed from the registry"
  fi
fi
flock -u 9

exec node "$source_dir/check_wire.mjs" --records "$records_dir" --sdk-root "$sdk_root" --work "$work_dir" "$@"
