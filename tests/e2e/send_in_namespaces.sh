#!/usr/bin/env bash
# Sending between two real processes, each in a network namespace of its own joined by a veth pair: A sends a
# folder to B with the program's sending service; B answers with the scripted receiver double. For each
# answer of B, A's stored task must end as the sender leaves it (B's double answers no data connection, so
# an accepted offer ends when A's 15-second data-connection timer fires), and B must have received the offer
# whole: every file, with its name and its path below the folder. Last, a folder whose file list does not
# fit the peer messages: A refuses to offer it, with its reason, and B gets nothing.
#
# Usage: send_in_namespaces.sh <marrobel_headless_peer>
# Exit status 77 (skipped) when network namespaces cannot be created here.
set -uo pipefail

peer="${1:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi

readonly address_a=10.232.0.1 address_b=10.232.0.2
readonly id_a=e2e-send-a id_b=e2e-send-b
readonly ns_prefix=mbsnd veth_prefix=mbs
# shellcheck source-path=SCRIPTDIR source=lib/two_peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/two_peers.sh"

# --- The folder A sends: names with spaces, a subfolder, an empty file ---------------------------------------
folder="$work/outbox/Holiday photos"
mkdir -p "$folder/day 2"
printf 'first file\n' >"$folder/a.txt"
head -c 70000 /dev/urandom >"$folder/b.bin"
: >"$folder/empty.dat"
printf 'in a subfolder\n' >"$folder/day 2/c d.txt"
# The names and paths below the folder's own name that B must receive, in the task's order (by path).
readonly expected_files='"files":4,"names":["a.txt","b.bin","c d.txt","empty.dat"],"relativePaths":["Holiday photos/a.txt","Holiday photos/b.bin","Holiday photos/day 2/c d.txt","Holiday photos/empty.dat"]'

# The task of A as its stored row holds it, once it has the given status and text.
task_id=""
task_is() {
  ask a task
  has "$reply" "\"taskId\":\"$task_id\"" && has "$reply" "\"status\":\"$1\"" &&
    has "$reply" "\"errorMessage\":\"$2\""
}
# A has a task other than the one before.
new_task() {
  ask a task
  has "$reply" '"error":' && fail "A could not send: $reply"
  local id
  id=$(text_of "$reply" taskId)
  [ -n "$id" ] && [ "$id" != "$1" ] && task_id="$id"
}
# B's double has answered the task.
answered() {
  ask b requests
  has "$reply" "{\"taskId\":\"$task_id\",\"accepted\":"
}

# send_case <B's answer> <A's status> <A's text> <B's answer sent, as JSON>
send_case() {
  local script="$1" status="$2" text="$3" sent="$4" from previous
  from=$(now)
  ask b "double $script"
  has "$reply" '"error":' && fail "B refused the script '$script': $reply"
  previous="$task_id"
  ask a "send $id_b $folder"
  has "$reply" '"sending":true' || fail "A did not start sending: $reply"
  poll 20 "new task at A ($script)" new_task "$previous"
  poll 20 "answer of B to $task_id ($script)" answered

  # The offer reached B once, from A, whole.
  local taken
  taken=$(grep -oF "{\"taskId\":\"$task_id\",\"senderClientId\":" <<<"$reply" | wc -l)
  [ "$taken" = 1 ] || fail "B took $task_id $taken times: $reply"
  has "$reply" "{\"taskId\":\"$task_id\",\"senderClientId\":\"$id_a\",$expected_files}" ||
    fail "B did not receive the folder whole from A: $reply"
  has "$reply" "{\"taskId\":\"$task_id\",$sent}" || fail "B did not answer $sent: $reply"

  poll 40 "task $task_id at A in $status with \"$text\" ($script)" task_is "$status" "$text"
  say "B: $script -> A's task $task_id is $status \"$text\" ($(($(now) - from)) ms)"
}

#         B's answer             A's status         A's stored text                                  B's answer sent
send_case "refuse user_rejected" incomplete "The other device did not accept this transfer" '"accepted":false,"reason":"user_rejected"'
send_case "busy" waiting_connection "Receiver busy" '"accepted":false,"reason":"receiver_busy"'
send_case "accept" waiting_connection "The local data connection timed out. Waiting for the device to reconnect." '"accepted":true,"reason":null'

# --- A file list too large to offer: 300 files whose names, written as JSON (control characters take six
# bytes each), fill more than one peer message with any 250 of them (a page). A refuses the offer with its
# reason and B never gets a request.
large="$work/outbox/Large list"
control=$'\001'
long_part=$(printf "$control%.0s" $(seq 250))
mkdir -p "$large/$long_part/$long_part"
for i in $(seq -w 1 300); do : >"$large/$long_part/$long_part/$i$long_part"; done
readonly too_large_text="The file list is too large to offer: some file or folder names are too long. Shorten them and send again."
previous="$task_id"
ask a "send $id_b $large"
has "$reply" '"sending":true' || fail "A did not start sending the large list: $reply"
poll 30 "new task at A (large list)" new_task "$previous"
poll 20 "task $task_id at A incomplete with \"$too_large_text\"" task_is incomplete "$too_large_text"
ask b requests
has "$reply" "\"taskId\":\"$task_id\"" && fail "B received the list A could not offer: $reply"
say "A refused to offer a list with a page over the message limit: task $task_id incomplete"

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
say "sending between peers in namespaces: passed"
