#!/usr/bin/env bash
# Two real host programs, A and B, each in a network namespace of its own, hold an authenticated connection
# while a hostile client in B's namespace loads A: 5,000 idle connections, 500 slowloris requests, 1,000
# fresh identities and one identity many times, 80 connections with 4 unfinished offers each whose pages
# trickle in, and 100,000 discover datagrams (garbage keys, valid keys, spoofed sources outside the subnet,
# pairable peers announced from outside). A runs with a soft descriptor limit of 1,024.
#
# Checks, throughout: A's connection to B is never closed, A's resident memory stays under 300 MB, /health
# answers within 100 ms, no discovery reply leaves for an address outside the subnet and no dial does.
# Prints the figures.
#
# Usage: hostile_load.sh <marrobel program>. Exit status 77 (skipped) without network namespaces.
set -uo pipefail

program="$1"
[ -x "$program" ] || {
  echo "FAIL: no program at $program"
  exit 1
}
here="$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source-path=SCRIPTDIR source=lib/namespaces.sh
source "$here/lib/namespaces.sh"
python=/usr/bin/python3

readonly address_a=10.232.0.1 address_b=10.232.0.2
tag="$$"
ns_a="mbhl${tag}a"
ns_b="mbhl${tag}b"
veth_a="mbha${tag}"
veth_b="mbhb${tag}"
work=$(mktemp -d)
started_at=$(now)
pids=()
pid_a=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}
cleanup() {
  kill_and_reap "${pids[@]}"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  say "FAIL: $*"
  for log in "$work"/*.log; do
    echo "----- $(basename "$log") (last 40 lines) -----"
    tail -40 "$log"
  done
  exit 1
}

netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"
netns_default_route "$ns_a" "$veth_a" "$address_b"
netns_default_route "$ns_b" "$veth_b" "$address_a"

mkdir -p "$work/home-a" "$work/home-b"
start_program() {
  # $1 namespace, $2 home, $3 log; the soft limit is what a desktop session gives, the hard one stays.
  nsenter --net="/run/netns/$1" bash -c 'ulimit -Sn 1024; exec env MARROBEL_HOME="$0" QT_QPA_PLATFORM=offscreen \
    MARROBEL_LOG=info "$1"' "$2" "$program" >"$3" 2>&1 </dev/null &
  pids+=($!)
}
start_program "$ns_a" "$work/home-a" "$work/a.log"
pid_a=$!
start_program "$ns_b" "$work/home-b" "$work/b.log"

instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
deadline=$(($(now) + 30000))
until [ -n "$(instance_id_of "$work/home-b")" ] && grep -qF "Peer authenticated: " "$work/a.log" &&
  grep -qF "($(instance_id_of "$work/home-b"))" <(grep -F "Peer authenticated: " "$work/a.log"); do
  [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect within 30 s"
  running "$pid_a" || fail "A is gone before the load"
  sleep 0.2
done
id_b=$(instance_id_of "$work/home-b")
closes_of_b() { grep -F "Peer connection closed: " "$work/a.log" | grep -cF "($id_b)"; }
auths_of_b() { grep -F "Peer authenticated: " "$work/a.log" | grep -cF "($id_b)"; }
# The programs settle first: each handles the network it started on once (and connects again after it).
sleep 4
deadline=$(($(now) + 20000))
until [ "$(auths_of_b)" -gt "$(closes_of_b)" ]; do
  [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect again after settling"
  sleep 0.2
done
closes_before=$(closes_of_b)
say "A and B are connected ($id_b); loading A"

nsenter --net="/run/netns/$ns_a" "$python" "$here/lib/watch_egress.py" "$veth_a" "$address_a" 24 \
  "$work/egress.json" >"$work/egress.log" 2>&1 &
pids+=($!)
nsenter --net="/run/netns/$ns_b" bash -c "ulimit -n 20000; exec $python $here/lib/hostile_client.py \
  $address_a $address_b $work/hostile.json" >"$work/hostile.log" 2>&1 &
pid_hostile=$!
pids+=($pid_hostile)
nsenter --net="/run/netns/$ns_a" "$python" "$here/lib/probe_health.py" "$work/health.json" >"$work/probe.log" 2>&1 &
pids+=($!)

max_rss_kb=0
while running "$pid_hostile"; do
  running "$pid_a" || fail "A is gone under load"
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid_a/status" 2>/dev/null)
  [ -n "$rss" ] && [ "$rss" -gt "$max_rss_kb" ] && max_rss_kb=$rss
  sleep 0.2
  [ $(($(now) - started_at)) -lt 240000 ] || fail "the hostile client ran past 4 minutes"
done
wait "$pid_hostile"
sleep 1

say "figures of the hostile client: $(cat "$work/hostile.json" 2>/dev/null)"
say "egress of A: $(cat "$work/egress.json" 2>/dev/null)"
say "A: max RSS $((max_rss_kb / 1024)) MB; /health: $(cat "$work/health.json" 2>/dev/null)"
say "A's log: $(grep -cF 'Accepting a connection failed' "$work/a.log") accept failure lines, \
$(grep -cF 'restarting the network runtime' "$work/a.log") runtime restarts"

closes_after=$(closes_of_b)
[ "$closes_after" = "$closes_before" ] || fail "A's connection to B was closed under load"
running "$pid_a" || fail "A is gone after the load"
[ "$max_rss_kb" -lt $((300 * 1024)) ] || fail "A's RSS reached $((max_rss_kb / 1024)) MB"
"$python" - "$work/health.json" <<'PY' || fail "/health failed or was slow under load"
import json, sys
figures = json.load(open(sys.argv[1]))
sys.exit(0 if figures["probes"] > 0 and figures["failures"] == 0 and figures["slowest_ms"] <= 100 else 1)
PY
grep -qF '"udp_replies_outside": 0' "$work/egress.json" || fail "discovery replied outside the subnet"
grep -qF '"tcp_dials_outside": 0' "$work/egress.json" || fail "A dialled outside the subnet"
grep -qF 'restarting the network runtime' "$work/a.log" && fail "A restarted its network runtime"
grep -qF '"done": true' "$work/hostile.json" || fail "the hostile client did not finish"
say "PASS"
