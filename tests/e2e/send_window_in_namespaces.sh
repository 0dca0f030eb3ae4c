#!/usr/bin/env bash
# A send through the window, both ends the program itself, each in a network namespace of its own joined by a
# veth pair: B, the program with its window offscreen and the host's platform channels, picks a live photo
# (its photo and its movie) and a file with a Chinese name and a space in the file panel and clicks A's device
# card; A, the real program, takes B's transfers into its inbox without asking (B's trusted-device record in
# A's preferences, as pairing stores it).
#
# Checks: the host's channel paired the photo and the movie (both stores hold the two as one live-photo group,
# the group named after the content identifier, roles photo and pairedVideo; the other file in none), every
# file A took has the SHA-256 of B's, no part file is left, and the task is completed in both stores.
#
# Usage: send_window_in_namespaces.sh <marrobel program> <marrobel_send_window> <live-photo fixtures folder>
# Exit status 77 (skipped) when network namespaces cannot be created here.
set -uo pipefail

program="${1:-}"
window_tool="${2:-}"
fixtures="${3:-}"
if [ -z "$program" ] || [ ! -x "$program" ] || [ -z "$window_tool" ] || [ ! -x "$window_tool" ] ||
  [ ! -f "$fixtures/live.heic" ] || [ ! -f "$fixtures/live.mov" ]; then
  echo "FAIL: no program at '$program', window tool at '$window_tool' or fixtures in '$fixtures'"
  exit 1
fi

# shellcheck source-path=SCRIPTDIR source=lib/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/namespaces.sh"
python=/usr/bin/python3

readonly address_a=10.236.0.1 address_b=10.236.0.2 id_a=e2e-send-window-a
# The content identifier the fixtures' photo and movie carry.
readonly content_identifier=5C1B6A2E-3F4D-4E8A-9B7C-0D1E2F3A4B5C
tag="$$"
ns_a="mbsw${tag}a"
ns_b="mbsw${tag}b"
work=$(mktemp -d)
started_at=$(now)
pid_a=""
pid_b=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}
cleanup() {
  kill_and_reap "$pid_a" "$pid_b"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  say "FAIL: $*"
  for file in "$work/a.log" "$work/b.out" "$work/b.log"; do
    [ -f "$file" ] || continue
    echo "----- $(basename "$file") (last 60 lines) -----"
    tail -n 60 "$file"
  done
  exit 1
}
# poll <seconds> <what> <command...>: runs the command every 0.1 s until it succeeds.
poll() {
  local limit="$1" what="$2"
  shift 2
  local deadline=$(($(now) + limit * 1000))
  until "$@"; do
    running "$pid_b" || [ "$what" = "end of B" ] || fail "B is gone while waiting for $what"
    [ "$(now)" -lt "$deadline" ] || fail "no $what within $limit s"
    sleep 0.1
  done
}
b_said() { grep -q "^$1" "$work/b.out" 2>/dev/null; }

netns_pair "$ns_a" "$ns_b" "mswa${tag}" "mswb${tag}" "$address_a" "$address_b"
netns_default_route "$ns_a" "mswa${tag}" "$address_b"
netns_default_route "$ns_b" "mswb${tag}" "$address_a"

# What B's user picks: the photo and the movie of one live photo, and a file of another kind.
outbox="$work/outbox/DCIM"
mkdir -p "$outbox" "$work/home-a" "$work/home-b" "$work/inbox-a"
cp "$fixtures/live.heic" "$fixtures/live.mov" "$outbox/"
head -c 200000 /dev/urandom >"$outbox/报告 final.txt"
readonly file_count=3

# B first: A keeps B's record, which holds B's keys.
nsenter --net="/run/netns/$ns_b" env QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info LANG=en_US.UTF-8 \
  MARROBEL_HOME="$work/home-b" RECEIVER="$id_a" RECEIVER_FOLDER="$work/inbox-a" QUIT_FILE="$work/b.quit" \
  TMPDIR="$work" "$window_tool" 120 "$outbox/live.heic" "$outbox/live.mov" "$outbox/报告 final.txt" \
  >"$work/b.out" 2>"$work/b.log" &
pid_b=$!
poll 60 "network side of B" b_said "trusted-device "
"$python" - "$work/home-a/preferences.json" "$id_a" "$(sed -n 's/^trusted-device //p' "$work/b.out")" <<'PY' ||
import json, sys
with open(sys.argv[1], "w") as out:
    json.dump({"marrobel.instance_id": sys.argv[2],
               "marrobel.trusted_devices.v1": json.dumps([json.loads(sys.argv[3])])}, out)
PY
  fail "cannot write A's preferences"

nsenter --net="/run/netns/$ns_a" env MARROBEL_HOME="$work/home-a" QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info \
  "$program" >"$work/a.log" 2>&1 </dev/null &
pid_a=$!

poll 60 "A among B's devices" b_said "device "
say "B sees A; choosing the files"
poll 30 "sending task of B" b_said "task "
task_id=$(sed -n 's/^task //p' "$work/b.out" | head -n 1)
poll 60 "end of B's task" b_said "ended "
b_said "ended $task_id completed" || fail "B's task ended otherwise: $(grep '^ended' "$work/b.out")"
say "B's task $task_id completed"

# The stored rows of the task at one side: its status, then one line per file (name, group, role).
stored() {
  "$python" - "$1" "$task_id" "$2" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
row = db.execute("SELECT status FROM tasks WHERE task_id = ? AND direction = ?", (sys.argv[2], sys.argv[3])).fetchone()
print(row[0] if row else "none")
for name, group, role in db.execute(
        "SELECT name, resource_group_id, resource_role FROM task_files WHERE task_id = ? ORDER BY name",
        (sys.argv[2],)):
    print(f"{name}|{group or ''}|{role or ''}")
PY
}
completed_at_a() { [ "$(stored "$work/home-a/marrobel.sqlite" incoming | head -n 1)" = completed ]; }
poll 20 "completion of $task_id in A's store" completed_at_a

group="live-$(printf '%s' "$content_identifier" | sha256sum | cut -d ' ' -f 1)"
expected="completed
live.heic|$group|photo
live.mov|$group|pairedVideo
报告 final.txt||"
for side in a:incoming b:outgoing; do
  rows=$(stored "$work/home-${side%%:*}/marrobel.sqlite" "${side#*:}")
  [ "$rows" = "$expected" ] || fail "the rows of $task_id in the store of ${side%%:*} are
$rows
expected
$expected"
done
say "both stores hold the photo and the movie as one live photo ($group)"

(cd "$outbox" && sha256sum -- * | sort) >"$work/sent.sha256"
(cd "$work/inbox-a" && find . -type f -printf '%P\0' | xargs -0 sha256sum -- | sort) >"$work/received.sha256"
if ! cmp -s "$work/sent.sha256" "$work/received.sha256"; then
  diff "$work/sent.sha256" "$work/received.sha256" | head -20
  fail "the files A took differ from B's"
fi
left=$(find "$work/inbox-a" -type f | wc -l)
[ "$left" = "$file_count" ] || fail "A's inbox holds $left files, expected the $file_count sent"
say "SHA-256 of all $file_count files equal, no part file"

touch "$work/b.quit"
b_ended() { ! running "$pid_b"; }
poll 30 "end of B" b_ended
wait "$pid_b" || fail "B ended with status $?"
running "$pid_a" || fail "A is gone at the end"
say "PASS"
