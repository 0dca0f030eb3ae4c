#!/usr/bin/env bash
# Real data between two real processes, each in a network namespace of its own joined by a veth pair: A sends a
# mixed folder (a large file, thousands of small files in many folders, an empty file, names in Chinese and
# with spaces) to B with the program's sending service; B takes it with the program's receiving service and
# the user's acceptance. The run ends with both tasks completed in their stores, every file B published
# holding the SHA-256 of the file A sent, and no part file left in B's save folder.
#
# Usage: transfer_in_namespaces.sh <marrobel_headless_peer> <direct_tcp|data_channel> [resume|kill] [long]
#   direct_tcp:   the files go over the receiver's direct-TCP listener.
#   data_channel: B's direct-TCP listener is given an address of no interface, so B offers no direct TCP and
#                 the files go over the data channel (a smaller set: that path is slower).
#   resume:       the link between them goes down mid-transfer; once it is back, A offers the task again and
#                 it completes from where it stopped, with no file published twice.
#   kill:         B is killed (SIGKILL) mid-transfer and started anew on its own home; A offers the task again
#                 and it completes as above.
# A case marked "long" runs only with MARROBEL_E2E_LONG=1.
# Exit status 77 (skipped) when network namespaces cannot be created here, or for a long case without
# MARROBEL_E2E_LONG=1.
set -uo pipefail

peer="${1:-}"
mode="${2:-direct_tcp}"
interrupt="${3:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi
if [ "${4:-}" = long ] && [ "${MARROBEL_E2E_LONG:-}" != 1 ]; then
  echo "SKIP: a long case (set MARROBEL_E2E_LONG=1 to run it)"
  exit 77
fi
case "$mode" in
  direct_tcp)
    readonly address_a=10.234.0.1 address_b=10.234.0.2 ns_prefix=mbxt veth_prefix=mbxt
    readonly interrupt_after=500
    readonly large_mib=64 folders=20 per_folder=100
    ;;
  data_channel)
    readonly address_a=10.235.0.1 address_b=10.235.0.2 ns_prefix=mbxd veth_prefix=mbxd
    readonly interrupt_after=60
    readonly large_mib=8 folders=4 per_folder=50
    ;;
  *)
    echo "FAIL: unknown mode '$mode'"
    exit 1
    ;;
esac
readonly id_a="e2e-xfer-a-$mode$interrupt" id_b="e2e-xfer-b-$mode$interrupt"
case "$interrupt" in
  "" | resume) ;;
  kill) peer_homes=1 ;;
  *)
    echo "FAIL: unknown interruption '$interrupt'"
    exit 1
    ;;
esac
# shellcheck source-path=SCRIPTDIR source=lib/two_peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/two_peers.sh"

# --- The folder A sends ---------------------------------------------------------------------------------------
folder="$work/outbox/Trip 旅行 2026"
mkdir -p "$folder/空文件夹 empty"
head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$folder/large 大文件.bin"
: >"$folder/empty file.dat"
printf '你好, world\n' >"$folder/问候 greeting.txt"
# The small files: one random block cut into pieces (cheaper than reading /dev/urandom per file).
head -c $((folders * per_folder * 4096)) /dev/urandom >"$work/blocks"
for ((f = 0; f < folders; f++)); do
  sub="$folder/folder $f 文件夹"
  mkdir -p "$sub"
  dd if="$work/blocks" bs=4096 skip=$((f * per_folder)) count="$per_folder" status=none |
    split -b 4096 -a 3 -d --additional-suffix=" 小.dat" - "$sub/small " ||
    fail "cannot write the small files"
done
rm -f "$work/blocks"
file_count=$(find "$folder" -type f | wc -l)
readonly file_count
say "A sends $file_count files ($(du -sh "$folder" | cut -f1)) from '$folder'"

# --- The transfer -------------------------------------------------------------------------------------------

# start_receiving: B's receiving service starts (for the data channel, without a direct-TCP listener).
start_receiving() {
  if [ "$mode" = data_channel ]; then
    # An address of no interface here: B's direct-TCP listener cannot bind it, so B offers no direct TCP.
    ask b "receive on 192.0.2.1"
  else
    ask b "receive on"
  fi
  [ "$reply" = '{"receive":"on"}' ] || fail "B did not start its receiving service: $reply"
}

start_receiving

task_id=""
new_task() {
  ask a task
  has "$reply" '"error":' && fail "A could not send: $reply"
  task_id=$(text_of "$reply" taskId)
  [ -n "$task_id" ]
}
pending_at_b() {
  ask b incoming
  has "$reply" "\"pending\":{\"taskId\":\"$task_id\","
}
task_is() {
  ask a task
  has "$reply" "\"taskId\":\"$task_id\"" && has "$reply" "\"status\":\"$1\""
}
stored_at_b() { grep -o "{\"taskId\":\"$task_id\",\"status\":[^{}]*}" <<<"$reply"; }
stored_as() {
  ask b incoming
  has "$(stored_at_b)" "\"status\":\"$1\""
}

from=$(now)
ask a "send $id_b $folder"
has "$reply" '"sending":true' || fail "A did not start sending: $reply"
poll 60 "task at A" new_task
poll 60 "pending request of $task_id at B" pending_at_b
has "$reply" "\"files\":$file_count," || fail "B does not list $file_count files: $reply"
say "B lists $task_id with $file_count files ($(($(now) - from)) ms)"
ask b accept
has "$reply" '"accepted":true' || fail "B did not accept: $reply"
ask b incoming
save_folder=$(text_of "$reply" saveFolder)
[ -n "$save_folder" ] || fail "B names no save folder: $reply"

# published_at_least <count>: B's save folder holds that many files.
published_at_least() { [ "$(find "$save_folder" -type f | wc -l)" -ge "$1" ]; }
# A's task ended its session: done, or waiting for the device.
settled() { task_is completed || task_is waiting_connection || task_is incomplete; }
# offer_again: A offers its task again; B takes it back at once, or lists it and the user accepts.
offer_again() {
  ask a resume
  has "$reply" '"resuming":true' || fail "A did not offer its task again: $reply"
  local deadline=$(($(now) + 30000))
  until task_is transferring || task_is connecting || task_is completed; do
    if pending_at_b; then
      ask b accept
      # A request B resumes by itself is listed while it checks the earlier folder, then taken back.
      has "$reply" '"accepted":true' || has "$reply" '"error":"no pending request"' ||
        fail "B did not accept the task again: $reply"
    fi
    [ "$(now)" -lt "$deadline" ] || fail "A's task did not start again within 30 s: $reply"
    sleep 0.2
  done
}

if [ "$interrupt" = kill ]; then
  poll 60 "$interrupt_after files published at B" published_at_least "$interrupt_after"
  kill -KILL "$pid_b"
  wait "$pid_b" 2>/dev/null
  say "B killed after $(find "$save_folder" -type f | wc -l) files published"
  exec 4>&-
  start_peer b "$ns_b" "$id_b"
  pid_b=$!
  exec 4>"$work/b.in"
  start_receiving
  poll 30 "B seen by A again" lists_peer a "$id_b"
  poll 30 "A seen by B again" lists_peer b "$id_a"
  poll 90 "end of $task_id's session at A" settled
  say "B started anew (pid $pid_b); A's task $task_id: $reply"
  offer_again
  say "A offered $task_id again"
fi

if [ "$interrupt" = resume ]; then
  poll 60 "$interrupt_after files published at B" published_at_least "$interrupt_after"
  ip -n "$ns_b" link set "$veth_b" down || fail "cannot take the link down"
  say "link down after $(find "$save_folder" -type f | wc -l) files published at B"
  poll 90 "end of $task_id's session at A" settled
  task_is completed && fail "A completed its task with the link down"
  say "A's task $task_id waits: $reply"
  ip -n "$ns_b" link set "$veth_b" up || fail "cannot bring the link up"
  netns_wait_running "$ns_b" "$veth_b"
  netns_default_route "$ns_b" "$veth_b" "$address_a"
  poll 30 "B seen by A again" lists_peer a "$id_b"
  offer_again
  say "link up; A offered $task_id again"
fi

poll 150 "end of $task_id's session at A" settled
# Both programs are there and the link is up: the session ends completed, not waiting for the device (as
# when the receiver's last acknowledgement was lost to its own close of the connection).
task_is completed || fail "A's task $task_id ended its session without completing: $reply"
poll 30 "completion of $task_id at B" stored_as completed
elapsed=$(($(now) - from))
stored=$(stored_at_b)
dispositions=$(grep -o '"dispositions":\[[^]]*\]' <<<"$stored")
others=$(grep -o '"[a-z_]*"' <<<"${dispositions#*:}" | grep -vc '"completed"')
[ "$others" = 0 ] || fail "B did not complete every file: $dispositions"
# The files went the way the mode says.
if [ "$mode" = data_channel ]; then
  grep -q "No direct-TCP listener for the receive" "$work/b.log" || fail "B offered direct TCP"
  grep -q "Direct TCP session configured" "$work/a.log" && fail "A sent over direct TCP"
else
  grep -q "Direct TCP session configured" "$work/a.log" || fail "A did not send over direct TCP"
fi
say "$task_id completed on both sides over $mode ($elapsed ms)"

# --- What B published -----------------------------------------------------------------------------------------
received="$save_folder/$(basename "$folder")"
[ -d "$received" ] || fail "B has no folder $received: $(ls -la "$save_folder")"
(cd "$folder" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sent.sha256"
(cd "$received" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/received.sha256"
if ! cmp -s "$work/sent.sha256" "$work/received.sha256"; then
  diff "$work/sent.sha256" "$work/received.sha256" | head -20
  fail "the files B published differ from A's"
fi
left=$(find "$save_folder" -type f | wc -l)
[ "$left" = "$file_count" ] ||
  fail "B's save folder holds $left files, expected the $file_count published: $(find "$save_folder" -type f -name '*part*' | head)"
say "SHA-256 of all $file_count files equal on both sides; no part file left"

ask a quit
ask b quit
for side in a b; do
  if [ $side = a ]; then pid="$pid_a"; else pid="$pid_b"; fi
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "peer $side ended with status $status"
done
pid_a=""
pid_b=""
say "transfer over $mode between peers in namespaces: passed"
