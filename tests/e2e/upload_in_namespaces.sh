#!/usr/bin/env bash
# The real program, A, receives a folder from a phone that uploads over background HTTP: the headless peer, B,
# in a network namespace of its own, announces the platform "iOS", offers the folder as a task over signaling
# and, once A accepts (A trusts B with its inbox, so it accepts without asking), PUTs the files to A's local
# server: the larger files one per request, the few hundred small ones in packs. The folder holds Chinese
# names, names with spaces and an empty file.
#
# Modes:
#   whole  the uploads go straight through.
#   kill   A is killed (-9) while a pack is on the way; A starts again on the same home, B offers the task again
#          and uploads what A's plans still ask for.
#   kill-repeat (long, MARROBEL_E2E_LONG=1): the same, up to six times, each kill at a random moment of the
#          uploads, every other round at full speed.
# Ends, in both: the SHA-256 of every file equal on both sides, no part file and no second copy (" (1)") in
# A's inbox, the task `completed` in A's store, and B told by A that the task is complete.
#
# Usage: upload_in_namespaces.sh <whole|kill|kill-repeat> <marrobel program> <marrobel_headless_peer>. Exit status 77
# (skipped) without network namespaces.
set -uo pipefail

mode="${1:-}"
program="${2:-}"
peer="${3:-}"
case "$mode" in
  whole | kill) ;;
  kill-repeat)
    if [ "${MARROBEL_E2E_LONG:-}" != 1 ]; then
      echo "SKIP: the repeated kills run only with MARROBEL_E2E_LONG=1"
      exit 77
    fi
    ;;
  *)
    echo "FAIL: unknown mode '$mode'"
    exit 1
    ;;
esac
here="$(dirname "${BASH_SOURCE[0]}")"
readonly address_a=10.241.0.1 address_b=10.241.0.2 id_b=e2e-upload-phone
ns_prefix=mbup
# B is the phone: it offers as one and uploads as one does.
peer_env=(MARROBEL_HEADLESS_PLATFORM=iOS)
peer_args=(Phone)
# shellcheck source-path=SCRIPTDIR source=lib/program_and_peer.sh
source "$here/lib/program_and_peer.sh"

trust_b_with "$work/inbox-a"

start_a() {
  nsenter --net="/run/netns/$ns_a" env MARROBEL_HOME="$work/home-a" QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info \
    "$program" >>"$work/a.log" 2>&1 </dev/null &
  pid_a=$!
  pids+=("$pid_a")
}
instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
auths_of_b() { grep -F "Peer authenticated: " "$work/a.log" | grep -cF "($id_b)"; }
# wait_connected <authentications seen before>: A authenticated B once more and B lists A.
wait_connected() {
  local deadline=$(($(now) + 30000))
  until [ -n "$(instance_id_of "$work/home-a")" ] && [ "$(auths_of_b)" -gt "$1" ]; do
    [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect within 30 s"
    running "$pid_a" || fail "A is gone before B connected"
    sleep 0.2
  done
  id_a=$(instance_id_of "$work/home-a")
  deadline=$(($(now) + 20000))
  until ask receivers && has "$reply" "\"$id_a\""; do
    [ "$(now)" -lt "$deadline" ] || fail "B does not list A ($id_a): $reply"
    sleep 0.2
  done
}
start_a
wait_connected 0

# --- The folder: larger files (one request each), a few hundred small ones of varied sizes (packs), Chinese
# names, names with spaces, an empty file.
folder="$work/outbox/手机 上传 Upload"
mkdir -p "$folder/照片 2026" "$folder/notes and docs" "$folder/小文件"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$folder/大文件 one.bin"
head -c $((1024 * 1024 + 3)) /dev/urandom >"$folder/照片 2026/全景 wide.heic"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$folder/notes and docs/video clip.mov"
: >"$folder/notes and docs/empty file.txt"
"$python" - "$folder" <<'PY' || fail "cannot write the small files"
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261217)
for i in range(300):
    sub = ["小文件", "notes and docs", "照片 2026"][i % 3]
    name = f"小 note {i:03d}.txt" if i % 2 else f"small file {i:03d}.dat"
    with open(os.path.join(root, sub, name), "wb") as out:
        out.write(os.urandom(rng.randint(1, 6000)))
PY
file_count=$(find "$folder" -type f | wc -l)
say "A ($id_a) and B ($id_b) are connected; B uploads $file_count files ($(du -sh "$folder" | cut -f1)), mode $mode"

state=""
phase=""
read_state() {
  ask upload-state
  state="$reply"
  phase=$(field "$state" phase)
}

upload_started=$(now)
if [ "$mode" = whole ]; then
  ask "upload $id_a pack $folder"
elif [ "$mode" = kill-repeat ]; then
  ask "upload $id_a pack pace=40 $folder"
else
  # Paced, so that A can be stopped while a pack is on the way.
  ask "upload $id_a pack pace=150 $folder"
fi
has "$reply" '"uploading":true' || fail "B did not start uploading: $reply"

# kill_and_restart <what>: kills A (-9), waits until B's uploads stop, starts A again on its home and lets B
# offer the task again.
kill_and_restart() {
  kill -9 "$pid_a"
  wait "$pid_a" 2>/dev/null
  say "A killed $1: $state"
  local deadline=$(($(now) + 20000))
  until read_state && [ "$phase" != uploading ]; do
    [ "$(now)" -lt "$deadline" ] || fail "B did not see its upload interrupted: $state"
    sleep 0.1
  done
  local parts auths_before
  parts=$(find "$work/inbox-a" -name '*.part' | wc -l)
  auths_before=$(auths_of_b)
  start_a
  wait_connected "$auths_before"
  say "A started again on its home ($parts part files were left by the kill); B offers the task again"
  ask "upload-again pack $2"
  has "$reply" '"offering":true' || fail "B did not offer its task again: $reply"
}

if [ "$mode" = kill ]; then
  deadline=$(($(now) + 60000))
  while :; do
    read_state
    case "$phase" in refused | failed) fail "B's upload ended $phase before the kill: $state" ;; esac
    [ "$phase" = completed ] && fail "the upload completed before A could be killed: $state"
    if [ "$(field "$state" packsDone)" -ge 2 ] && [ "$(field "$state" packOnTheWay)" = true ] &&
      [ "$(field "$state" packBytesSent)" -gt 0 ]; then
      break
    fi
    [ "$(now)" -lt "$deadline" ] || fail "B sent no third pack within 60 s: $state"
    sleep 0.05
  done
  kill_and_restart "while a pack was on the way" ""
elif [ "$mode" = kill-repeat ]; then
  for round in 1 2 3 4 5 6; do
    deadline=$(($(now) + 60000))
    until read_state && [ "$phase" = uploading ] || [ "$phase" = completed ]; do
      case "$phase" in refused | failed) fail "B's upload ended $phase: $state" ;; esac
      [ "$(now)" -lt "$deadline" ] || fail "B did not upload again within 60 s: $state"
      sleep 0.05
    done
    [ "$phase" = completed ] && break
    sleep "$((RANDOM % 20 / 10)).$((RANDOM % 10))"
    # Every other round at full speed, so that kills also land while A writes and publishes a pack's files.
    kill_and_restart "(kill $round) at a random moment" "$([ $((round % 2)) = 1 ] && echo "" || echo pace=40)"
  done
fi

# Followed until A tells B the task is complete; an offer interrupted by A's start-up is made again.
deadline=$(($(now) + 120000))
reoffer_at=$(($(now) + 5000))
while :; do
  running "$pid_a" || fail "A is gone during the uploads"
  read_state
  case "$phase" in
    completed) break ;;
    refused | failed) fail "B's upload ended $phase: $state" ;;
    interrupted)
      if [ "$mode" = whole ]; then
        fail "B's upload was interrupted: $state"
      elif [ "$(now)" -ge "$reoffer_at" ]; then
        ask "upload-again pack"
        reoffer_at=$(($(now) + 5000))
      fi
      ;;
  esac
  [ "$(now)" -lt "$deadline" ] || fail "B's upload did not complete within 120 s: $state"
  sleep 0.2
done
upload_ms=$(($(now) - upload_started))
task_id=$(field "$state" taskId)
say "B's task $task_id is complete at A after $upload_ms ms: $state"

# What A took into its inbox is what B sent, once, and nothing half-written is left.
received="$work/inbox-a/$(basename "$folder")"
[ -d "$received" ] || fail "A has no folder $received: $(ls -la "$work/inbox-a")"
(cd "$folder" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sent.sha256"
(cd "$received" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/received.sha256"
if ! cmp -s "$work/sent.sha256" "$work/received.sha256"; then
  diff "$work/sent.sha256" "$work/received.sha256" | head -20
  fail "the files A took differ from B's"
fi
copies=$(find "$work/inbox-a" -name '* (1)*' | wc -l)
[ "$copies" = 0 ] || fail "A published $copies files twice: $(find "$work/inbox-a" -name '* (1)*' | head -5)"
parts=$(find "$work/inbox-a" -name '*.part' | wc -l)
[ "$parts" = 0 ] || fail "A left $parts part files: $(find "$work/inbox-a" -name '*.part' | head -5)"
left=$(find "$work/inbox-a" -type f | wc -l)
[ "$left" = "$file_count" ] || fail "A's inbox holds $left files, expected the $file_count sent"

# A's store: the task completed, every file completed.
deadline=$(($(now) + 10000))
until stored=$("$python" - "$work/home-a/marrobel.sqlite" "$task_id" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
row = db.execute("SELECT status, direction FROM tasks WHERE task_id = ?", (sys.argv[2],)).fetchone()
files = db.execute("SELECT disposition, COUNT(*) FROM task_files WHERE task_id = ? GROUP BY disposition",
                   (sys.argv[2],)).fetchall()
print(row, sorted(files))
sys.exit(0 if row and row[0] == "completed" else 1)
PY
); do
  [ "$(now)" -lt "$deadline" ] || fail "A's store does not hold the task completed: $stored"
  sleep 0.2
done
say "A's store: $stored"
[ "$(field "$state" allCompleteAck)" = true ] || [ "$(field "$state" receipts)" -gt 0 ] ||
  fail "B was not told that the task is complete: $state"
say "uploads: $file_count files in $upload_ms ms, answers $(field "$state" statuses), \
offers $(field "$state" offers), B authenticated at A $(auths_of_b) times"
say "PASS"
