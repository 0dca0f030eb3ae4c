#!/usr/bin/env bash
# The real host program, A, and a headless peer, B, each in a network namespace of its own, hold an
# authenticated connection while a hostile client in B's namespace loads A: 5,000 idle connections, 500
# slowloris requests, 1,000 fresh identities and one identity many times, 80 connections with 4 unfinished
# offers each whose pages trickle in, and 100,000 discover datagrams (garbage keys, valid keys, spoofed sources
# outside the subnet, pairable peers announced from outside, and from inside then at once from outside). A runs
# with a soft descriptor limit of 1,024.
# Once the idle connections are held, B sends A a folder (a large file and a few hundred small ones) with the
# program's sending service; A trusts B, so it takes the folder into its trusted folder without asking.
#
# Checks, throughout: A's connection to B is never closed, A's resident memory stays under 300 MB, /health
# answers within 100 ms, no discovery reply leaves for an address outside the subnet and no dial does; the
# folder arrives whole (SHA-256 of every file equal on both sides, no part file left). Prints the figures.
#
# Usage: hostile_load.sh <marrobel program> <marrobel_headless_peer>. Exit status 77 (skipped) without
# network namespaces.
set -uo pipefail

program="${1:-}"
peer="${2:-}"
here="$(dirname "${BASH_SOURCE[0]}")"
readonly address_a=10.232.0.1 address_b=10.232.0.2 id_b=e2e-load-b
ns_prefix=mbhl
# shellcheck source-path=SCRIPTDIR source=lib/program_and_peer.sh
source "$here/lib/program_and_peer.sh"

trust_b_with "$work/inbox-a"

start_program() {
  # $1 namespace, $2 home, $3 log; the soft limit is what a desktop session gives, the hard one stays.
  nsenter --net="/run/netns/$1" bash -c 'ulimit -Sn 1024; exec env MARROBEL_HOME="$0" QT_QPA_PLATFORM=offscreen \
    MARROBEL_LOG=info "$1"' "$2" "$program" >"$3" 2>&1 </dev/null &
  pids+=($!)
}
start_program "$ns_a" "$work/home-a" "$work/a.log"
pid_a=$!

instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
closes_of_b() { grep -F "Peer connection closed: " "$work/a.log" | grep -cF "($id_b)"; }
auths_of_b() { grep -F "Peer authenticated: " "$work/a.log" | grep -cF "($id_b)"; }
deadline=$(($(now) + 30000))
until [ -n "$(instance_id_of "$work/home-a")" ] && [ "$(auths_of_b)" -gt 0 ]; do
  [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect within 30 s"
  running "$pid_a" || fail "A is gone before the load"
  sleep 0.2
done
id_a=$(instance_id_of "$work/home-a")
# The programs settle first: each handles the network it started on once (and connects again after it).
sleep 4
deadline=$(($(now) + 20000))
until [ "$(auths_of_b)" -gt "$(closes_of_b)" ]; do
  [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect again after settling"
  sleep 0.2
done
lists_a() {
  ask receivers
  has "$reply" "\"$id_a\""
}
deadline=$(($(now) + 20000))
until lists_a; do
  [ "$(now)" -lt "$deadline" ] || fail "B does not list A ($id_a): $reply"
  sleep 0.2
done
closes_before=$(closes_of_b)

# --- The folder B sends: a large file, small files in a few folders, an empty file, a name with spaces.
folder="$work/outbox/Load test 负载"
mkdir -p "$folder"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$folder/large file.bin"
: >"$folder/empty.dat"
head -c $((4 * 100 * 4096)) /dev/urandom >"$work/blocks"
for f in 0 1 2 3; do
  mkdir -p "$folder/folder $f"
  dd if="$work/blocks" bs=4096 skip=$((f * 100)) count=100 status=none |
    split -b 4096 -a 3 -d --additional-suffix=".dat" - "$folder/folder $f/small " ||
    fail "cannot write the small files"
done
rm -f "$work/blocks"
file_count=$(find "$folder" -type f | wc -l)
say "A ($id_a) and B ($id_b) are connected; loading A, then B sends $file_count files ($(du -sh "$folder" | cut -f1))"

nsenter --net="/run/netns/$ns_a" "$python" "$here/lib/watch_egress.py" "$veth_a" "$address_a" 24 \
  "$work/egress.json" >"$work/egress.log" 2>&1 &
pids+=($!)
nsenter --net="/run/netns/$ns_b" bash -c "ulimit -n 20000; exec $python $here/lib/hostile_client.py \
  $address_a $address_b $work/hostile.json" >"$work/hostile.log" 2>&1 &
pid_hostile=$!
pids+=("$pid_hostile")
nsenter --net="/run/netns/$ns_a" "$python" "$here/lib/probe_health.py" "$work/health.json" >"$work/probe.log" 2>&1 &
pids+=($!)

# The transfer: sent once the idle connections are held, offered again while it waits for A, followed until
# it completes.
transfer=waiting
task_id=""
offers=0
reoffer_at=0
sent_at=0
transfer_ms=""
# read_task: sets `status` to the status of B's task as its stored row holds it (empty before it is stored).
status=""
read_task() {
  ask task
  has "$reply" '"error":' && fail "B could not send: $reply"
  [ -n "$task_id" ] || task_id=$(text_of "$reply" taskId)
  status=$(text_of "$reply" status)
}
step_transfer() {
  case "$transfer" in
    waiting)
      grep -qF '"idle_opened"' "$work/hostile.json" 2>/dev/null || return 0
      ask "send $id_a $folder"
      has "$reply" '"sending":true' || fail "B did not start sending: $reply"
      sent_at=$(now)
      offers=1
      reoffer_at=0
      transfer=sending
      say "the idle connections are held; B sends"
      ;;
    sending)
      read_task
      local elapsed=$(($(now) - sent_at))
      case "$status" in
        completed)
          transfer_ms=$elapsed
          transfer=completed
          say "B's task $task_id completed ($transfer_ms ms)"
          ;;
        waiting_connection)
          # The offer was interrupted (A refuses offers while unfinished ones hold its budget): B offers it
          # again a moment later, as the program does for a waiting task whose device is there.
          if [ "$(now)" -ge "$reoffer_at" ]; then
            ask resume
            has "$reply" '"resuming":true' || fail "B did not offer its task again: $reply"
            offers=$((offers + 1))
            reoffer_at=$(($(now) + 1000))
          fi
          ;;
        incomplete | paused | failed | canceled)
          fail "B's task $task_id ended $status under load: $reply"
          ;;
        waiting_receiver)
          [ "$elapsed" -lt 30000 ] || fail "A did not take B's transfer from its trusted device within 30 s"
          ;;
      esac
      [ "$elapsed" -lt 120000 ] || fail "B's task $task_id did not complete within 120 s: $reply"
      ;;
  esac
}

max_rss_kb=0
while running "$pid_hostile"; do
  running "$pid_a" || fail "A is gone under load"
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid_a/status" 2>/dev/null)
  [ -n "$rss" ] && [ "$rss" -gt "$max_rss_kb" ] && max_rss_kb=$rss
  step_transfer
  sleep 0.2
  [ $(($(now) - started_at)) -lt 240000 ] || fail "the hostile client ran past 4 minutes"
done
wait "$pid_hostile"
[ "$transfer" = waiting ] && fail "the hostile client never held its idle connections: $(cat "$work/hostile.json")"
under_load=yes
[ "$transfer" = completed ] || under_load=no
while [ "$transfer" != completed ]; do
  running "$pid_a" || fail "A is gone after the load"
  step_transfer
  sleep 0.2
done
sleep 1

say "figures of the hostile client: $(cat "$work/hostile.json" 2>/dev/null)"
say "egress of A: $(cat "$work/egress.json" 2>/dev/null)"
say "A: max RSS $((max_rss_kb / 1024)) MB; /health: $("$python" - "$work/health.json" "$started_at" <<'PY'
import json, sys
figures = json.load(open(sys.argv[1]))
start = int(sys.argv[2]) / 1000
slowest = ", ".join(f"{ms} ms at {at - start:.1f} s" for at, ms in figures.pop("slowest_at", []))
print(json.dumps(figures), "slowest:", slowest)
PY
)"
say "A's log: $(grep -cF 'Accepting a connection failed' "$work/a.log") accept failure lines, \
$(grep -cF 'restarting the network runtime' "$work/a.log") runtime restarts"

path=data_channel
grep -qF "Direct TCP session configured" "$work/b.log" && path=direct_tcp
say "transfer: $file_count files in $transfer_ms ms over $path, completed under load: $under_load; offered \
$offers times, $(grep -cF "Refusing a manifest offer of $file_count files" "$work/a.log") refused by A for its budget"

# What A took into its inbox is what B sent, and nothing half-written is left.
received="$work/inbox-a/$(basename "$folder")"
[ -d "$received" ] || fail "A has no folder $received: $(ls -la "$work/inbox-a")"
(cd "$folder" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sent.sha256"
(cd "$received" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/received.sha256"
if ! cmp -s "$work/sent.sha256" "$work/received.sha256"; then
  diff "$work/sent.sha256" "$work/received.sha256" | head -20
  fail "the files A took differ from B's"
fi
left=$(find "$work/inbox-a" -type f | wc -l)
[ "$left" = "$file_count" ] || fail "A's inbox holds $left files, expected the $file_count sent"
ask "connected $id_a"
[ "$reply" = '{"connected":true}' ] || fail "B holds no authenticated connection to A after the load: $reply"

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
grep -qF '"tcp_dials_outside": 0' "$work/egress.json" ||
  fail "A dialled outside the subnet: $(grep -o '"outside": \[[^]]*\]' "$work/egress.json")"
grep -qF 'restarting the network runtime' "$work/a.log" && fail "A restarted its network runtime"
grep -qF '"done": true' "$work/hostile.json" || fail "the hostile client did not finish"
say "PASS"
