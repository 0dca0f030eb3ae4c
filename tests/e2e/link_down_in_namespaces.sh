#!/usr/bin/env bash
# The link goes down for 10 s in the middle of a transfer, and the transfer finishes by itself once it is back.
# The real program, A, and a headless peer, B, each in a network namespace of its own joined by a veth pair,
# trust each other: A takes B's transfers into its inbox without asking, and B runs the program's deferred
# delivery coordinator over its own services. B sends A a folder; once part of it is in A's inbox, the link
# goes down.
#   (default)  B's network stack drops its connections to A with the link, as a device's does when it leaves
#              the network. B's task must then wait for A (waiting_connection); 10 s later the link comes back,
#              and with no command from this script B's coordinator starts the task again and it completes.
#   ride_out   the connections stay: TCP rides out the outage, B's task stays transferring while the link is
#              down and goes on to complete once it is back, on the same session.
#
# Checks: the SHA-256 of every file A took equals B's, no part file is left, nothing was published twice (A's
# inbox holds exactly the files sent), and the task is completed in both stores.
#
# Usage: link_down_in_namespaces.sh <marrobel program> <marrobel_headless_peer> [ride_out]. Exit status 77
# (skipped) without network namespaces.
set -uo pipefail

program="${1:-}"
peer="${2:-}"
mode="${3:-drop}"
case "$mode" in
  drop | ride_out) ;;
  *)
    echo "FAIL: unknown mode '$mode'"
    exit 1
    ;;
esac
here="$(dirname "${BASH_SOURCE[0]}")"
readonly address_a=10.245.0.1 address_b=10.245.0.2 id_b=e2e-linkdown-b
ns_prefix=mbld
# shellcheck source-path=SCRIPTDIR source=lib/program_and_peer.sh
source "$here/lib/program_and_peer.sh"
readonly down_ms=10000 cut_after=50

trust_b_with "$work/inbox-a"

nsenter --net="/run/netns/$ns_a" env MARROBEL_HOME="$work/home-a" QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info \
  "$program" >"$work/a.log" 2>&1 </dev/null &
pid_a=$!
pids+=("$pid_a")

instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
# poll <seconds> <what> <command...>: runs the command every 0.2 s until it succeeds; fails the run after that
# many seconds, or when A or B is gone.
poll() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$(($(now) + seconds * 1000))
  until "$@"; do
    running "$pid_a" || fail "A is gone while waiting for $what"
    [ "$(now)" -lt "$deadline" ] || fail "no $what within $seconds s (last answer: $reply)"
    sleep 0.2
  done
}
a_started() { [ -n "$(instance_id_of "$work/home-a")" ]; }
poll 30 "instance identifier of A" a_started
id_a=$(instance_id_of "$work/home-a")
lists_a() {
  ask receivers
  has "$reply" "\"$id_a\""
}
poll 30 "A ($id_a) among B's receivers" lists_a
connected_a() {
  ask "connected $id_a"
  [ "$reply" = '{"connected":true}' ]
}
poll 30 "authenticated connection from B to A" connected_a
# B trusts A and runs the coordinator from here on.
ask "coordinate $id_a"
has "$reply" '"coordinating":true' || fail "B does not run the coordinator: $reply"

# --- The folder B sends: small files in a few folders (they go first, by name), a large file, an empty one.
folder="$work/outbox/Link down 断线"
mkdir -p "$folder"
head -c $((6 * 150 * 4096)) /dev/urandom >"$work/blocks"
for f in 0 1 2 3 4 5; do
  mkdir -p "$folder/folder $f"
  dd if="$work/blocks" bs=4096 skip=$((f * 150)) count=150 status=none |
    split -b 4096 -a 3 -d --additional-suffix=".dat" - "$folder/folder $f/small " ||
    fail "cannot write the small files"
done
rm -f "$work/blocks"
head -c $((24 * 1024 * 1024)) /dev/urandom >"$folder/large file.bin"
: >"$folder/zero.dat"
file_count=$(find "$folder" -type f | wc -l)
say "A ($id_a) and B ($id_b) are connected; B sends $file_count files ($(du -sh "$folder" | cut -f1))"

# status_is <status>: B's task, as its stored row holds it, has that status (sets `status`, `task_id`).
status=""
task_id=""
status_is() {
  ask task
  has "$reply" '"error":' && fail "B could not send: $reply"
  [ -n "$task_id" ] || task_id=$(text_of "$reply" taskId)
  status=$(text_of "$reply" status)
  [ "$status" = "$1" ]
}
inbox_files() { find "$work/inbox-a" -type f | wc -l; }
published_at_least() { [ "$(inbox_files)" -ge "$1" ]; }

# B's side of the link is slowed to 50 Mbit/s, so that the folder takes some seconds: unslowed it went in
# about a second, and on a loaded machine the cut came after the end (A publishes files after their bytes,
# and the inbox is counted and B asked between polls).
ip netns exec "$ns_b" tc qdisc add dev "$veth_b" root tbf rate 50mbit burst 64kb latency 400ms ||
  say "the link cannot be slowed here; the cut may come late"

sent_at=$(now)
ask "send $id_a $folder"
has "$reply" '"sending":true' || fail "B did not start sending: $reply"
poll 60 "$cut_after files in A's inbox" published_at_least "$cut_after"
status_is transferring || fail "B's task is not transferring when the link goes down: $reply"
ip -n "$ns_a" link set "$veth_a" down || fail "cannot take the link down"
down_at=$(now)
say "link down after $(inbox_files) of $file_count files in A's inbox"
if [ "$mode" = ride_out ]; then
  # The session outlives the outage: B's task neither ends nor waits, and A's inbox does not grow once A has
  # published what reached it before.
  sleep 1
  inbox_down=$(inbox_files)
  while [ $(($(now) - down_at)) -lt "$down_ms" ]; do
    status_is transferring || fail "B's task is $status with the link down: $reply"
    sleep 0.5
  done
  [ "$(inbox_files)" = "$inbox_down" ] || fail "A's inbox grew with the link down"
  say "with the link down B's task stayed transferring"
else
  # B's network stack drops its connections to A with the link, as a device's does when it leaves the
  # network: without that, TCP rides out a short outage and the session never ends (the ride_out mode).
  ip netns exec "$ns_b" ss -K -t dst "$address_a" >/dev/null || fail "cannot drop B's connections to A"
  if ip netns exec "$ns_b" ss -H -t state established dst "$address_a" | grep -q .; then
    # A kernel without socket destruction (CONFIG_INET_DIAG_DESTROY) keeps them.
    say "SKIP: B's connections cannot be dropped here"
    exit 77
  fi
  # B's task waits for A while the link is down. The coordinator may offer it again meanwhile (B still lists
  # A for a while); such an offer finds no connection and the task goes back to waiting.
  poll $((down_ms / 1000)) "waiting_connection of B's task with the link down" status_is waiting_connection
  waiting_ms=$(($(now) - down_at))
  say "B's task $task_id waits for A after $waiting_ms ms"
  seen_down=" waiting_connection"
  inbox_down=$(inbox_files)
  while [ $(($(now) - down_at)) -lt "$down_ms" ]; do
    status_is x
    case "$status" in
      waiting_connection | waiting_receiver) ;;
      *) fail "B's task is $status with the link down: $reply" ;;
    esac
    [[ "$seen_down" == *" $status"* ]] || seen_down="$seen_down $status"
    sleep 0.3
  done
  [ "$(inbox_files)" = "$inbox_down" ] || fail "A's inbox grew with the link down"
  say "with the link down B's task was:$seen_down"
fi

ip -n "$ns_a" link set "$veth_a" up || fail "cannot bring the link up"
netns_wait_running "$ns_a" "$veth_a"
netns_default_route "$ns_a" "$veth_a" "$address_b"
up_at=$(now)
say "link up after $((up_at - down_at)) ms down; no command from here on"

# No "resume": the coordinator offers the task again once A is back, and A takes it from its trusted device.
restarted=""
left_waiting() {
  status_is waiting_connection && return 1
  [ -n "$restarted" ] || restarted=$(($(now) - up_at))
  case "$status" in
    completed) return 0 ;;
    incomplete | paused | failed | canceled) fail "B's task $task_id ended $status after the link came back: $reply" ;;
  esac
  return 1
}
poll 40 "completion of B's task after the link came back" left_waiting
if [ "$mode" = ride_out ]; then
  say "B's task $task_id completed $(($(now) - up_at)) ms after the link came up"
  grep -qF "interrupted" "$work/b.log" && fail "B's session was interrupted: $(grep -F interrupted "$work/b.log")"
else
  say "B's task $task_id was offered again ${restarted} ms after the link came up; completed $(($(now) - up_at)) ms after"
fi
grep -qF '"resuming":' "$work/b.out" && fail "B was told to resume"

# --- A's store and inbox.
stored_at_a() {
  "$python" - "$work/home-a/marrobel.sqlite" "$task_id" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
row = db.execute("SELECT status FROM tasks WHERE task_id = ? AND direction = 'incoming'", (sys.argv[2],)).fetchone()
print(row[0] if row else "")
PY
}
completed_at_a() { [ "$(stored_at_a)" = completed ]; }
poll 20 "completion of $task_id in A's store" completed_at_a

received="$work/inbox-a/$(basename "$folder")"
[ -d "$received" ] || fail "A has no folder $received: $(ls -la "$work/inbox-a")"
(cd "$folder" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sent.sha256"
(cd "$received" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/received.sha256"
if ! cmp -s "$work/sent.sha256" "$work/received.sha256"; then
  diff "$work/sent.sha256" "$work/received.sha256" | head -20
  fail "the files A took differ from B's"
fi
# Exactly the files sent: a part file, or a file published twice under another name, would add one.
left=$(find "$work/inbox-a" -type f | wc -l)
[ "$left" = "$file_count" ] ||
  fail "A's inbox holds $left files, expected the $file_count sent: $(find "$work/inbox-a" -type f | sort | diff - <(cd "$work/inbox-a" && find "$(basename "$folder")" -type f | sed "s|^|$work/inbox-a/|" | sort) | head)"
status_is completed || fail "B's task is no longer completed: $reply"
path=data_channel
grep -qF "Direct TCP session configured" "$work/b.log" && path=direct_tcp
say "SHA-256 of all $file_count files equal, no part file, $task_id completed at A and B (over $path, \
$(($(now) - sent_at)) ms in all)"

ask quit
wait "$pid_b" || fail "B ended with status $?"
running "$pid_a" || fail "A is gone at the end"
say "PASS"
