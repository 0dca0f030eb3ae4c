#!/usr/bin/env bash
# A transfer received through the window: A, a headless peer, sends a folder to B, the program's start-up
# with its window offscreen, each in a network namespace of its own joined by a veth pair. B's
# incoming-transfer dialog must open; the keyboard ticks its trust box and accepts, the folder panel gets B's
# save folder; the task must then complete on both sides with every file equal, and B must let A deliver
# without a prompt from now on.
#
# Usage: incoming_window_in_namespaces.sh <marrobel_headless_peer> <marrobel_incoming_window>
# Exit status 77 (skipped) when network namespaces cannot be created here.
set -uo pipefail

peer="${1:-}"
window_tool="${2:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ] || [ -z "$window_tool" ] || [ ! -x "$window_tool" ]; then
  echo "FAIL: no headless peer at '$peer' or window tool at '$window_tool'"
  exit 1
fi

# shellcheck source-path=SCRIPTDIR source=lib/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/namespaces.sh"

readonly address_a=10.234.0.1 address_b=10.234.0.2
tag="$$"
ns_a="mbiw${tag}a"
ns_b="mbiw${tag}b"
work=$(mktemp -d)
started_at=$(now)
pid_a=""
pid_b=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}
cleanup() {
  exec 3>&- 2>/dev/null
  kill_and_reap "$pid_a" "$pid_b"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap '' PIPE
fail() {
  say "FAIL: $*"
  for file in "$work/a.out" "$work/a.log" "$work/b.out" "$work/b.log"; do
    [ -f "$file" ] || continue
    echo "----- $(basename "$file") -----"
    tail -n 60 "$file"
  done
  exit 1
}

netns_pair "$ns_a" "$ns_b" "miwa${tag}" "miwb${tag}" "$address_a" "$address_b"
netns_default_route "$ns_a" "miwa${tag}" "$address_b"
netns_default_route "$ns_b" "miwb${tag}" "$address_a"

# A reads its commands from a FIFO held open on descriptor 3; its answers are "@@ <json>" lines in a.out.
mkfifo "$work/a.in" || fail "mkfifo"
nsenter --net="/run/netns/$ns_a" env MARROBEL_LOG=info TMPDIR="$work" "$peer" e2e-iw-a \
  <"$work/a.in" >"$work/a.out" 2>"$work/a.log" &
pid_a=$!
exec 3>"$work/a.in"

mkdir -p "$work/home-b" "$work/inbox"
nsenter --net="/run/netns/$ns_b" env QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info LANG=en_US.UTF-8 \
  MARROBEL_HOME="$work/home-b" SAVE_FOLDER="$work/inbox" QUIT_FILE="$work/b.quit" TMPDIR="$work" "$window_tool" 120 \
  >"$work/b.out" 2>"$work/b.log" &
pid_b=$!

reply=""
ask() {
  local before deadline
  before=$(grep -c '^@@ ' "$work/a.out" 2>/dev/null)
  echo "$1" >&3
  deadline=$(($(now) + 10000))
  until [ "$(grep -c '^@@ ' "$work/a.out" 2>/dev/null)" -gt "${before:-0}" ]; do
    # A may answer "quit" and end before it is looked at: only an A gone without its answer fails.
    running "$pid_a" || [ "$(grep -c '^@@ ' "$work/a.out" 2>/dev/null)" -gt "${before:-0}" ] ||
      fail "A is gone while answering '$1'"
    [ "$(now)" -lt "$deadline" ] || fail "no answer of A to '$1' within 10 s"
    sleep 0.05
  done
  reply=$(grep '^@@ ' "$work/a.out" | sed -n "$((${before:-0} + 1))p" | cut -c4-)
}
poll() {
  local limit="$1" what="$2"
  shift 2
  local deadline=$(($(now) + limit * 1000))
  until "$@"; do
    [ "$(now)" -lt "$deadline" ] || fail "no $what within $limit s (last answer: $reply)"
    sleep 0.1
  done
}

b_said() { grep -q "^$1" "$work/b.out" 2>/dev/null; }
poll 60 "network side of B" b_said "instance "
id_b=$(sed -n 's/^instance //p' "$work/b.out" | head -n 1)
lists_b() {
  ask receivers
  [[ "$reply" == *"\"$id_b\""* ]]
}
poll 30 "discovery of B by A" lists_b
say "A sees B ($id_b)"

folder="$work/outbox/Trip"
mkdir -p "$folder/day 2"
head -c 300000 /dev/urandom >"$folder/photo.bin"
printf 'notes\n' >"$folder/notes.txt"
printf 'later\n' >"$folder/day 2/later.txt"
ask "send $id_b $folder"
[[ "$reply" == *'"sending":true'* ]] || fail "A did not start sending: $reply"

poll 30 "incoming-transfer dialog at B" b_said "dialog "
say "B shows: $(sed -n 's/^dialog //p' "$work/b.out")"
grep -q '^dialog .* wants to send 3 items$' "$work/b.out" || fail "B's dialog does not count the 3 files"
poll 60 "acceptance at B" b_said "accepted "
poll 90 "completion at B" b_said "completed "
poll 30 "B's trust check" b_said "trusted "
grep -q '^trusted yes$' "$work/b.out" || fail "B does not trust A after the ticked dialog"
a_completed() {
  ask task
  [[ "$reply" == *'"status":"completed"'* ]]
}
poll 30 "completion at A" a_completed
touch "$work/b.quit"
status=0
wait "$pid_b" || status=$?
pid_b=""
[ "$status" = 0 ] || fail "B ended with status $status"

for file in photo.bin notes.txt "day 2/later.txt"; do
  [ -f "$work/inbox/Trip/$file" ] || fail "B has no Trip/$file"
  want=$(sha256sum <"$folder/$file" | cut -d' ' -f1)
  got=$(sha256sum <"$work/inbox/Trip/$file" | cut -d' ' -f1)
  [ "$want" = "$got" ] || fail "Trip/$file differs: $got, expected $want"
done
say "every file equal on both sides"

ask quit
wait "$pid_a" || fail "A ended with status $?"
pid_a=""
say "receiving through the window between peers in namespaces: passed"
