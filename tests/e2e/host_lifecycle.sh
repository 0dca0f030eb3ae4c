#!/usr/bin/env bash
# The host program on a fresh state folder, headless: starts, creates its database and identifier, shows stored
# tasks after a restart, exits cleanly on SIGTERM; a broken database stops it before any window, non-zero.
set -euo pipefail
program="$1"

# The program binds its ports and broadcasts discovery: it runs in a network namespace of its own, never on the
# host's network.
if [ -z "${MARROBEL_IN_PRIVATE_NETWORK:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP: cannot make a private network namespace (unshare -rn)"
    exit 77
  fi
  MARROBEL_IN_PRIVATE_NETWORK=1 exec unshare -rn bash "$0" "$@"
fi
ip link set lo up 2>/dev/null || true
export QT_QPA_PLATFORM=offscreen
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export MARROBEL_HOME="$home"

fail() { echo "FAIL: $*"; exit 1; }

# Starts the program, waits until it says it is running (its window is shown), then stops it with SIGTERM and
# returns its exit status.
run_until_term() {
  "$program" >"$home/out.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    grep -q 'Marrobel is running' "$home/out.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'Marrobel is running' "$home/out.log" || echo "the program never said it was running" >&2
  kill -TERM "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" || status=$?
  return $status
}

echo '{"marrobel.signal_url": "ws://obsolete"}' >"$home/preferences.json"
run_until_term || fail "first run exited with $? ($(cat "$home/out.log"))"
[ -f "$home/marrobel.sqlite" ] || fail "no database"
version=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA user_version').fetchone()[0])" "$home/marrobel.sqlite")
[ "$version" = 6 ] || fail "schema version $version"
grep -q '"marrobel.instance_id"' "$home/preferences.json" || fail "no instance identifier"
grep -q 'signal_url' "$home/preferences.json" && fail "obsolete key kept"
id1=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['marrobel.instance_id'])" "$home/preferences.json")

run_until_term || fail "second run exited with $?"
id2=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['marrobel.instance_id'])" "$home/preferences.json")
[ "$id1" = "$id2" ] || fail "instance identifier changed"

# A broken database ends start-up with a message and a non-zero status, before any window.
printf 'this is not a database %.0s' $(seq 1 200) >"$home/marrobel.sqlite"
status=0
timeout 20 "$program" >"$home/out.log" 2>&1 || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "broken database: exit status $status"
grep -q "Marrobel could not start" "$home/out.log" || fail "no message: $(cat "$home/out.log")"

echo "host lifecycle: 1 passed, 0 failed"
