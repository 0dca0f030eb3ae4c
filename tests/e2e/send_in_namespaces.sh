#!/usr/bin/env bash
# Sending between two real processes, each in a network namespace of its own joined by a veth pair: A sends a
# folder to B with the program's sending service; B answers with the scripted receiver double. For each
# answer of B, A's stored task must end as the sender leaves it (B's double answers no data connection, so
# an accepted offer ends when A's 15-second data-connection timer fires), and B must have received the offer
# whole: every file, with its name and its path below the folder.
#
# Usage: send_in_namespaces.sh <marrobel_headless_peer>
# Exit status 77 (skipped) when network namespaces cannot be created here.
set -uo pipefail

peer="${1:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi

# shellcheck source-path=SCRIPTDIR source=lib/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/namespaces.sh"

readonly address_a=10.232.0.1 address_b=10.232.0.2
readonly id_a=e2e-send-a id_b=e2e-send-b
# Unique per run, so that parallel runs do not collide; interface names stay within 15 characters.
tag="$$"
ns_a="mbsnd${tag}a"
ns_b="mbsnd${tag}b"
veth_a="mbsa${tag}"
veth_b="mbsb${tag}"
work=$(mktemp -d)
started_at=$(now)
pid_a=""
pid_b=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}

print_logs() {
  local side file
  for side in a b; do
    for file in "$work/$side.out" "$work/$side.log"; do
      [ -f "$file" ] || continue
      echo "----- $(basename "$file") -----"
      cat "$file"
    done
  done
  echo "-----"
}

cleanup() {
  exec 3>&- 4>&- 2>/dev/null
  kill_and_reap "$pid_a" "$pid_b"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A peer that died must fail the run with the logs, not end this shell when a command goes to its FIFO.
trap '' PIPE

fail() {
  say "FAIL: $*"
  print_logs
  exit 1
}

# --- The network: two namespaces, a veth pair between them -------------------------------------------------
netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"
netns_default_route "$ns_a" "$veth_a" "$address_b"
netns_default_route "$ns_b" "$veth_b" "$address_a"

# --- The peers ---------------------------------------------------------------------------------------------
# Each reads its commands from a FIFO that this shell holds open (A on descriptor 3, B on 4); its answers
# ("@@ <json>" lines) go to <side>.out, everything else it writes to <side>.log.
start_peer() {
  local side="$1" ns="$2" id="$3"
  mkfifo "$work/$side.in" || fail "mkfifo"
  nsenter --net="/run/netns/$ns" env MARROBEL_LOG=info TMPDIR="$work" "$peer" "$id" \
    <"$work/$side.in" >"$work/$side.out" 2>"$work/$side.log" &
}
start_peer a "$ns_a" "$id_a"
pid_a=$!
exec 3>"$work/a.in"
start_peer b "$ns_b" "$id_b"
pid_b=$!
exec 4>"$work/b.in"
say "namespaces $ns_a ($address_a) and $ns_b ($address_b); A is pid $pid_a, B is pid $pid_b"


answer_count() {
  local count
  count=$(grep -c '^@@ ' "$work/$1.out" 2>/dev/null)
  echo "${count:-0}"
}

# ask <a|b> <command>: sends the command and sets `reply` to its answer (the JSON), waiting at most 10 s.
reply=""
ask() {
  local side="$1" command="$2" before deadline pid
  if [ "$side" = a ]; then pid="$pid_a"; else pid="$pid_b"; fi
  before=$(answer_count "$side")
  if [ "$side" = a ]; then echo "$command" >&3; else echo "$command" >&4; fi
  deadline=$(($(now) + 10000))
  until [ "$(answer_count "$side")" -gt "$before" ]; do
    running "$pid" || fail "peer $side is gone while answering '$command'"
    [ "$(now)" -lt "$deadline" ] || fail "no answer of $side to '$command' within 10 s"
    sleep 0.05
  done
  reply=$(grep '^@@ ' "$work/$side.out" | sed -n "$((before + 1))p" | cut -c4-)
}

# text_of <json> <key>: the string value of a key that occurs once in the answer, or nothing (the answers are
# compact JSON of the peer's own making).
text_of() { sed -n "s/.*\"$2\":\"\([^\"]*\)\".*/\1/p" <<<"$1"; }
# has <json> <text>: the answer holds the text exactly.
has() { [[ "$1" == *"$2"* ]]; }

# poll <seconds> <what> <command...>: runs the command every 0.1 s until it succeeds; fails the run with
# <what> when time runs out.
poll() {
  local limit="$1" what="$2"
  shift 2
  local deadline=$(($(now) + limit * 1000))
  until "$@"; do
    [ "$(now)" -lt "$deadline" ] || fail "no $what within $limit s (last answer: $reply)"
    sleep 0.1
  done
}

lists_peer() {
  ask "$1" receivers
  has "$reply" "\"$2\""
}
poll 20 "discovery of B by A" lists_peer a "$id_b"
poll 20 "discovery of A by B" lists_peer b "$id_a"
say "A and B see each other"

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
