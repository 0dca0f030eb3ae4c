#!/usr/bin/env bash
# Receiving between two real processes, each in a network namespace of its own joined by a veth pair: A sends
# a folder with the program's sending service to B, where the program's receiving service takes the request
# and waits for the user. B must list the pending request whole (every file, with its name and its path below
# the folder) and store it; the user's refusal must end A's task as refused; after the user's acceptance B
# must store the task into its save folder with every file planned under a name no other file of its folder
# takes; the files then arrive over direct TCP, both tasks end completed and every file B published holds the
# SHA-256 of the file A sent.
#
# Usage: receive_in_namespaces.sh <marrobel_headless_peer>
# Exit status 77 (skipped) when network namespaces cannot be created here.
set -uo pipefail

peer="${1:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi

readonly address_a=10.233.0.1 address_b=10.233.0.2
readonly id_a=e2e-recv-a id_b=e2e-recv-b
readonly ns_prefix=mbrcv veth_prefix=mbr
# shellcheck source-path=SCRIPTDIR source=lib/two_peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/two_peers.sh"

ask b "receive on"
[ "$reply" = '{"receive":"on"}' ] || fail "B did not start its receiving service: $reply"
ask b "double accept"
has "$reply" '"error":' || fail "B took a receiver double beside its receiving service: $reply"

# --- The folder A sends: names with spaces, a subfolder, an empty file, and names that B's save folder cannot
# hold side by side: "A.txt" and "a.txt" differ only in case; "a.txt" again in the subfolder is no clash.
folder="$work/outbox/Holiday photos"
mkdir -p "$folder/day 2"
printf 'first file\n' >"$folder/a.txt"
printf 'its namesake\n' >"$folder/A.txt"
head -c 70000 /dev/urandom >"$folder/b.bin"
: >"$folder/empty.dat"
printf 'in a subfolder\n' >"$folder/day 2/c d.txt"
printf 'another a\n' >"$folder/day 2/a.txt"
# The names and paths below the folder's own name that B must list, in the task's order (by path).
readonly expected_files='"files":6,"names":["A.txt","a.txt","b.bin","a.txt","c d.txt","empty.dat"],"relativePaths":["Holiday photos/A.txt","Holiday photos/a.txt","Holiday photos/b.bin","Holiday photos/day 2/a.txt","Holiday photos/day 2/c d.txt","Holiday photos/empty.dat"]'

# task_is <status> <text as JSON>: A's task as its stored row holds it has the status and text.
task_id=""
task_is() {
  ask a task
  has "$reply" "\"taskId\":\"$task_id\"" && has "$reply" "\"status\":\"$1\"" &&
    has "$reply" "\"errorMessage\":$2"
}
# A's task is past the receiver's answer.
task_left_wait() {
  ask a task
  has "$reply" "\"taskId\":\"$task_id\"" &&
    [[ "$reply" =~ \"status\":\"(waiting_connection|connecting|transferring|incomplete|completed)\" ]]
}
# A has a task other than the one before.
new_task() {
  ask a task
  has "$reply" '"error":' && fail "A could not send: $reply"
  local id
  id=$(text_of "$reply" taskId)
  [ -n "$id" ] && [ "$id" != "$1" ] && task_id="$id"
}
# B holds A's task as its pending request.
pending_at_b() {
  ask b incoming
  has "$reply" "\"pending\":{\"taskId\":\"$task_id\","
}
# B's stored incoming task of A's task ("{...}" of the answer of "incoming"), or nothing.
stored_at_b() { grep -o "{\"taskId\":\"$task_id\",\"status\":[^{}]*}" <<<"$reply"; }
# B stores A's task with the given status.
stored_as() {
  ask b incoming
  has "$(stored_at_b)" "\"status\":\"$1\""
}

# offer: A sends the folder to B; B lists it as its pending request, whole, from A, and stores it as waiting
# for the user.
offer() {
  local previous="$task_id"
  ask a "send $id_b $folder"
  has "$reply" '"sending":true' || fail "A did not start sending: $reply"
  poll 20 "new task at A" new_task "$previous"
  poll 20 "pending request of $task_id at B" pending_at_b
  has "$reply" "\"pending\":{\"taskId\":\"$task_id\",\"senderClientId\":\"$id_a\",$expected_files}" ||
    fail "B does not list the folder whole from A: $reply"
  local stored
  stored=$(stored_at_b)
  { has "$stored" '"status":"waiting_receiver","errorMessage":null,"saveDirectory":null,' &&
    has "$stored" ",$expected_files,"; } || fail "B did not store the request as waiting for the user: $reply"
  task_is waiting_receiver null || fail "A's task $task_id does not wait for B's answer: $reply"
  say "B lists $task_id from A, waiting for the user"
}

# --- The user refuses -----------------------------------------------------------------------------------------
offer
from=$(now)
ask b "reject user_rejected"
[ "$reply" = '{"rejected":true}' ] || fail "B did not refuse: $reply"
poll 20 "refusal of $task_id at A" task_is incomplete '"The other device did not accept this transfer"'
ask b incoming
has "$reply" '"pending":null' || fail "B still holds a request after the refusal: $reply"
has "$(stored_at_b)" '"status":"canceled",' || fail "B did not cancel the refused task: $reply"
say "B refused -> A's task $task_id is incomplete ($(($(now) - from)) ms)"

# --- The user accepts -----------------------------------------------------------------------------------------
offer
from=$(now)
ask b accept
has "$reply" '"accepted":true' || fail "B did not accept: $reply"
ask b incoming
save_folder=$(text_of "$reply" saveFolder)
[ -n "$save_folder" ] || fail "B names no save folder: $reply"
has "$reply" '"pending":null' || fail "B still holds a request after the acceptance: $reply"
accepted=$(stored_at_b)
# Every file planned: a fresh file keeps its name unless an earlier file of its folder took it (whatever the
# case), and waits for its data (or has it already: the sender connects at once over the direct TCP that B
# offered).
[[ "$accepted" =~ \"status\":\"(connecting|transferring|saving|completed)\",\"errorMessage\":null,\"saveDirectory\":\"$save_folder\", ]] ||
  fail "B did not store the accepted task into its save folder: $reply"
has "$accepted" ",$expected_files,\"outputNames\":[\"A.txt\",\"a (1).txt\",\"b.bin\",\"a.txt\",\"c d.txt\",\"empty.dat\"]" ||
  fail "B did not plan every file of the accepted task: $reply"
[ -d "$save_folder" ] || fail "B did not create its save folder $save_folder"
poll 60 "completion of $task_id at A" task_is completed null
poll 20 "completion of $task_id at B" stored_as completed
has "$(stored_at_b)" '"dispositions":["completed","completed","completed","completed","completed","completed"]' ||
  fail "B did not complete every file: $reply"
say "B accepted -> $task_id completed on both sides ($(($(now) - from)) ms)"

# Every published file holds what A sent, under the name B planned; no part file is left.
while IFS='|' read -r sent published; do
  [ -f "$save_folder/$published" ] || fail "B has no file $published"
  want=$(sha256sum <"$folder/$sent" | cut -d' ' -f1)
  got=$(sha256sum <"$save_folder/$published" | cut -d' ' -f1)
  [ "$want" = "$got" ] || fail "$published differs from A's $sent: $got, expected $want"
done <<'FILES'
A.txt|Holiday photos/A.txt
a.txt|Holiday photos/a (1).txt
b.bin|Holiday photos/b.bin
day 2/a.txt|Holiday photos/day 2/a.txt
day 2/c d.txt|Holiday photos/day 2/c d.txt
empty.dat|Holiday photos/empty.dat
FILES
left=$(find "$save_folder" -type f | wc -l)
[ "$left" = 6 ] || fail "B's save folder holds $left files, expected the 6 published: $(find "$save_folder" -type f)"
say "SHA-256 of every file equal on both sides"

# Both end cleanly.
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
say "receiving between peers in namespaces: passed"
