#!/usr/bin/env bash
# The real host program, A, receives in a network namespace of its own from a headless peer, B, in another;
# A trusts B, so B's transfers go into A's trusted folder without a prompt. The folder is filled beforehand
# with files that may stand in for what B offers, and A takes what it already holds from there instead of
# over the link.
#
# Modes (third argument):
#   files  B sends a set of files twice: the first send moves them, the second completes while far fewer bytes
#          than the data cross the link (counted on the veth pair) and leaves the received files as they were.
#          B then sends a 1 MiB file that differs from a same-name, same-size file of the folder in one byte at
#          offset 200,000 only (outside every fingerprint sample): it arrives with its own SHA-256 beside the
#          folder's file. Last, B sends files whose content a link in the folder points at (the link's target
#          lies outside the folder): the link is not taken, the files arrive as files of their own.
#   long   As "files", with one 1 GiB file in the set; skipped (77) unless MARROBEL_E2E_LONG=1.
#   kill   The folder holds thousands of same-size files, hundreds of them same-name copies of what B
#          sends, so the signature exchange takes several windows and pages. A is killed (SIGKILL) as soon as B answers the
#          first signature request (before A accepted), started again on the same home, and B offers its task
#          again until it completes. Then B sends the same files again as a new task and A is killed a few
#          answers in (a later window's negotiation, while files arrive), and the same follows. Every file of
#          the folder has the SHA-256 of B's file of that name, no file of the folder was changed, moved or
#          deleted (path, inode, size, modification time and SHA-256 of each compared), and no " (1)" copy
#          nor part file is left.
#
# Usage: dedupe_in_namespaces.sh <marrobel program> <marrobel_headless_peer> [files|long|kill]. Exit status
# 77 (skipped) without network namespaces.
set -uo pipefail

program="${1:-}"
peer="${2:-}"
mode="${3:-files}"
case "$mode" in
  files | kill) ;;
  long)
    if [ "${MARROBEL_E2E_LONG:-0}" != 1 ]; then
      echo "SKIP: the 1 GiB case runs with MARROBEL_E2E_LONG=1"
      exit 77
    fi
    ;;
  *)
    echo "FAIL: unknown mode '$mode'"
    exit 1
    ;;
esac
here="$(dirname "${BASH_SOURCE[0]}")"
readonly address_a=10.242.0.1 address_b=10.242.0.2 id_b=e2e-dedupe-b
ns_prefix=mbdd
# B logs at debug level: it names each signature request it answers.
peer_env=(MARROBEL_LOG=debug)
answer_seconds=20
# shellcheck source-path=SCRIPTDIR source=lib/program_and_peer.sh
source "$here/lib/program_and_peer.sh"

inbox="$work/inbox-a"
mkdir -p "$work/outside"
trust_b_with "$inbox"

# start_a <log>: starts A on its home in its namespace; sets pid_a.
start_a() {
  nsenter --net="/run/netns/$ns_a" env MARROBEL_HOME="$work/home-a" QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info \
    "$program" >"$1" 2>&1 </dev/null &
  pid_a=$!
  pids+=("$pid_a")
}
instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
count_in() { grep -F "$2" "$1" 2>/dev/null | grep -cF "($id_b)"; }
# wait_connected <log of A>: A and B hold an authenticated connection and B lists A.
wait_connected() {
  local log="$1" deadline
  deadline=$(($(now) + 30000))
  until [ -n "$(instance_id_of "$work/home-a")" ] && [ "$(count_in "$log" "Peer authenticated: ")" -gt 0 ]; do
    [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect within 30 s"
    running "$pid_a" || fail "A is gone before it connected"
    sleep 0.2
  done
  id_a=$(instance_id_of "$work/home-a")
  # The programs settle first: each handles the network it started on once (and connects again after it).
  sleep 4
  deadline=$(($(now) + 20000))
  until [ "$(count_in "$log" "Peer authenticated: ")" -gt "$(count_in "$log" "Peer connection closed: ")" ]; do
    [ "$(now)" -lt "$deadline" ] || fail "A and B did not connect again after settling"
    sleep 0.2
  done
  deadline=$(($(now) + 20000))
  while true; do
    ask receivers
    has "$reply" "\"$id_a\"" && break
    [ "$(now)" -lt "$deadline" ] || fail "B does not list A ($id_a): $reply"
    sleep 0.2
  done
}

# Bytes through A's end of the link, both ways.
link_bytes() {
  ip netns exec "$ns_a" cat "/sys/class/net/$veth_a/statistics/rx_bytes" "/sys/class/net/$veth_a/statistics/tx_bytes" |
    awk '{ sum += $1 } END { print sum }'
}

# The task B works on: `status` and `task_id` as its stored row holds them.
status=""
task_id=""
read_task() {
  ask task
  has "$reply" '"error":' && fail "B could not send: $reply"
  task_id=$(text_of "$reply" taskId)
  status=$(text_of "$reply" status)
}

# send_and_wait <command> <path> <seconds>: B sends (command "send" or "sendfiles") and the new task
# completes within the time; an interrupted offer is made again, as the program does for a waiting task.
# Sets `elapsed_ms`.
elapsed_ms=0
send_and_wait() {
  local previous sent_at reoffer_at=0
  read_task
  previous=$task_id
  ask "$1 $id_a $2"
  has "$reply" '"sending":true' || fail "B did not start sending $2: $reply"
  sent_at=$(now)
  while true; do
    running "$pid_a" || fail "A is gone while B sends $2"
    sleep 0.2
    read_task
    elapsed_ms=$(($(now) - sent_at))
    [ "$elapsed_ms" -lt $(($3 * 1000)) ] || fail "B's task of $2 did not complete within $3 s: $reply"
    if [ -z "$task_id" ] || [ "$task_id" = "$previous" ]; then continue; fi
    case "$status" in
      completed) return 0 ;;
      waiting_connection)
        if [ "$(now)" -ge "$reoffer_at" ]; then
          ask resume
          reoffer_at=$(($(now) + 2000))
        fi
        ;;
      incomplete | paused | failed | canceled) fail "B's task of $2 ended $status: $reply" ;;
    esac
  done
}

# record <file> <path>...: path, inode, size, modification time and SHA-256 of each regular file or link.
record() {
  local out="$1"
  shift
  : >"$out"
  local path
  for path in "$@"; do
    printf '%s %s %s\n' "$path" "$(stat -c '%F %i %s %y' "$path")" \
      "$(sha256sum <"$path" | cut -d ' ' -f 1)" >>"$out"
  done
}
# Every file of the inbox, hidden ones too, one per line, sorted.
inbox_listing() { (cd "$inbox" && find . -mindepth 1 | sort); }
sha_of() { sha256sum <"$1" | cut -d ' ' -f 1; }
# The SHA-256 of every file of a folder by name.
digests_of() { (cd "$1" && find . -maxdepth 1 -type f -print0 | sort -z | xargs -0 -r sha256sum); }

run_files() {
  local big_bytes=$((16 * 1024 * 1024)) limit=120
  if [ "$mode" = long ]; then
    big_bytes=$((1024 * 1024 * 1024))
    limit=900
  fi
  # The set: a large file, a 1 MiB one, one a sample fingerprint covers in full and a small one.
  local set="$work/outbox/set"
  mkdir -p "$set"
  head -c "$big_bytes" /dev/urandom >"$set/large.bin"
  head -c $((1024 * 1024)) /dev/urandom >"$set/middle.bin"
  head -c 150000 /dev/urandom >"$set/small.bin"
  head -c 1000 /dev/urandom >"$set/tiny.txt"
  local data_bytes
  data_bytes=$(du -cb "$set"/* | tail -1 | cut -f 1)

  # The folder's file that the 1 MiB offer differs from in one byte outside the samples.
  head -c $((1024 * 1024)) /dev/urandom >"$inbox/near.bin"
  mkdir -p "$work/outbox/near"
  cp "$inbox/near.bin" "$work/outbox/near/near.bin"
  # The byte is replaced by the next value, never by a fixed one: a random file holds any fixed value there
  # once in 256 runs, and then the copy would not differ at all.
  local byte
  byte=$(od -An -tu1 -j 200000 -N 1 "$inbox/near.bin" | tr -d ' ')
  printf "\\x$(printf '%02x' $(((byte + 1) % 256)))" |
    dd of="$work/outbox/near/near.bin" bs=1 seek=200000 count=1 conv=notrunc status=none
  cmp -s "$inbox/near.bin" "$work/outbox/near/near.bin" && fail "the near copy is not different"

  # Links in the folder to files outside it whose content B offers under the same names: one a sample
  # fingerprint covers in full, one only a SHA-256 covers.
  mkdir -p "$work/outbox/linked"
  head -c 120000 /dev/urandom >"$work/outside/linked.bin"
  head -c 400000 /dev/urandom >"$work/outside/linked-large.bin"
  cp "$work/outside/linked.bin" "$work/outside/linked-large.bin" "$work/outbox/linked/"
  ln -s "$work/outside/linked.bin" "$inbox/linked.bin"
  ln -s "$work/outside/linked-large.bin" "$inbox/linked-large.bin"

  start_a "$work/a.log"
  wait_connected "$work/a.log"
  say "A ($id_a) and B ($id_b) are connected; B sends $data_bytes bytes in 4 files twice"

  local before first second
  before=$(link_bytes)
  send_and_wait sendfiles "$set" "$limit"
  first=$(($(link_bytes) - before))
  say "first send: completed in $elapsed_ms ms, $first bytes over the link"
  digests_of "$set" >"$work/sent.sha256"
  local name
  for name in large.bin middle.bin small.bin tiny.txt; do
    if [ ! -f "$inbox/$name" ] || [ -L "$inbox/$name" ]; then fail "A holds no file $name: $(inbox_listing)"; fi
    [ "$(sha_of "$inbox/$name")" = "$(sha_of "$set/$name")" ] || fail "A's $name differs from B's"
  done
  [ "$first" -ge "$data_bytes" ] || fail "the first send moved $first bytes, less than its $data_bytes"
  inbox_listing >"$work/listing.before"
  record "$work/originals.before" "$inbox/large.bin" "$inbox/middle.bin" "$inbox/small.bin" "$inbox/tiny.txt" \
    "$inbox/near.bin" "$inbox/linked.bin" "$inbox/linked-large.bin" "$work/outside/linked.bin" \
    "$work/outside/linked-large.bin"

  before=$(link_bytes)
  send_and_wait sendfiles "$set" "$limit"
  second=$(($(link_bytes) - before))
  say "second send: completed in $elapsed_ms ms, $second bytes over the link ($((second * 1000 / data_bytes)) per mille of the data)"
  [ "$second" -lt $((data_bytes / 20)) ] || fail "the second send moved $second bytes of $data_bytes"
  inbox_listing >"$work/listing.after"
  diff "$work/listing.before" "$work/listing.after" || fail "the second send changed the folder's entries"

  before=$(link_bytes)
  send_and_wait send "$work/outbox/near/near.bin" 60
  local near_bytes=$(($(link_bytes) - before)) near_sha found=""
  near_sha=$(sha_of "$work/outbox/near/near.bin")
  while IFS= read -r -d '' path; do
    [ "$(sha_of "$path")" = "$near_sha" ] && found=$path
  done < <(find "$inbox" -maxdepth 1 -type f -name 'near*' -print0)
  [ -n "$found" ] || fail "the near copy did not arrive with its own SHA-256: $(inbox_listing)"
  say "near copy: arrived as $(basename "$found"), $near_bytes bytes over the link"
  [ "$near_bytes" -ge $((1024 * 1024)) ] || fail "the near copy moved only $near_bytes bytes"

  before=$(link_bytes)
  send_and_wait sendfiles "$work/outbox/linked" 60
  local linked_bytes=$(($(link_bytes) - before))
  say "linked content: completed, $linked_bytes bytes over the link"
  [ "$linked_bytes" -ge 520000 ] || fail "the linked content moved only $linked_bytes bytes"
  for name in linked linked-large; do
    found=""
    while IFS= read -r -d '' path; do
      [ "$(sha_of "$path")" = "$(sha_of "$work/outside/$name.bin")" ] && found=$path
    done < <(find "$inbox" -maxdepth 1 -type f -name "$name*" -print0)
    [ -n "$found" ] || fail "$name.bin did not arrive as a file of its own: $(inbox_listing)"
    say "linked content $name.bin: arrived as $(basename "$found")"
  done

  record "$work/originals.after" "$inbox/large.bin" "$inbox/middle.bin" "$inbox/small.bin" "$inbox/tiny.txt" \
    "$inbox/near.bin" "$inbox/linked.bin" "$inbox/linked-large.bin" "$work/outside/linked.bin" \
    "$work/outside/linked-large.bin"
  diff "$work/originals.before" "$work/originals.after" || fail "a file of the folder or a link's target changed"
  [ "$(readlink "$inbox/linked.bin")" = "$work/outside/linked.bin" ] || fail "the link was changed"
  local parts
  parts=$(find "$inbox" -name '.marrobel-*' -o -name '*.part' | head -5)
  [ -z "$parts" ] || fail "part files are left: $parts"
  running "$pid_a" || fail "A is gone"
}

# send_killed <answers> <folder>: B sends the folder's files; A is killed (SIGKILL) once B has answered that
# many more signature requests, started again on the same home, and B offers its task again, until it
# completes.
kills=0
send_killed() {
  local previous sent_at deadline answered wanted
  answered=$(grep -cF "Answering signature request" "$work/b.log")
  wanted=$((answered + $1))
  read_task
  previous=$task_id
  ask "sendfiles $id_a $2"
  has "$reply" '"sending":true' || fail "B did not start sending: $reply"
  sent_at=$(now)
  deadline=$((sent_at + 60000))
  until [ "$(grep -cF "Answering signature request" "$work/b.log")" -ge "$wanted" ]; do
    [ "$(now)" -lt "$deadline" ] || fail "B did not answer $wanted signature requests within 60 s"
    running "$pid_a" || fail "A is gone before the signature requests"
    sleep 0.02
  done
  kill -KILL "$pid_a"
  wait "$pid_a" 2>/dev/null
  kills=$((kills + 1))
  answered=$(grep -cF "Answering signature request" "$work/b.log")
  read_task
  say "A killed $(($(now) - sent_at)) ms after the send, once B answered $answered signature requests \
(last: $(grep -F "Answering signature request" "$work/b.log" | tail -1 | sed 's/.*request //')); B's task: $status"
  [ "$status" != completed ] || [ "$task_id" = "$previous" ] || fail "B's task completed before A was killed"

  start_a "$work/a$((kills + 1)).log"
  wait_connected "$work/a$((kills + 1)).log"
  # B may still wait for the answer to its offer: while a connection to A is open and A spoke within the last
  # minutes, it takes A for still deciding. It offers the task again, as its user would.
  ask resume
  has "$reply" '"resuming":true' || fail "B did not offer its task again: $reply"
  local reoffer_at=$(($(now) + 2000)) offers=1 bytes_before
  bytes_before=$(link_bytes)
  sent_at=$(now)
  while true; do
    running "$pid_a" || fail "A is gone after its restart"
    read_task
    [ "$status" = completed ] && break
    case "$status" in
      waiting_connection | incomplete | paused | failed)
        if [ "$(now)" -ge "$reoffer_at" ]; then
          ask resume
          has "$reply" '"resuming":true' || fail "B did not offer its task again: $reply"
          offers=$((offers + 1))
          reoffer_at=$(($(now) + 2000))
        fi
        ;;
      canceled) fail "B's task was canceled: $reply" ;;
    esac
    [ $(($(now) - sent_at)) -lt 60000 ] || fail "B's task did not complete within 60 s of A's restart: $reply"
    sleep 0.2
  done
  say "B's task $task_id completed $(($(now) - sent_at)) ms after A's restart, offered $offers times; \
$(($(link_bytes) - bytes_before)) bytes over the link since"
}

run_kill() {
  # A's folder: 2,000 files of one size. B sends 400 of them (same names, same content) and two files A has no
  # copy of. Each window's probe round fingerprints every same-size file of the folder, so each negotiation
  # lasts long enough to be hit, while only 400 files cross the link again after a kill.
  local copies=2000 sent=400 size=8192
  local set="$work/outbox/set"
  mkdir -p "$set" "$work/pool"
  head -c $((copies * size)) /dev/urandom | split -b "$size" -a 4 -d --additional-suffix=.bin - "$work/pool/copy-" ||
    fail "cannot write the folder's files"
  cp -p "$work/pool"/copy-*.bin "$inbox/" || fail "cannot fill A's folder"
  local pool=("$work/pool"/copy-*.bin)
  cp -p "${pool[@]:0:sent}" "$set/" || fail "cannot pick B's files"
  head -c $((2 * 1024 * 1024)) /dev/urandom >"$set/new-large.bin"
  head -c 5000 /dev/urandom >"$set/new-small.bin"
  local file_count
  file_count=$(find "$set" -type f | wc -l)
  (cd "$inbox" && find . -type f -print0 | sort -z | xargs -0 stat -c '%n %i %s %y') >"$work/candidates.stat"
  (cd "$inbox" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/candidates.sha256"

  start_a "$work/a.log"
  wait_connected "$work/a.log"
  say "A ($id_a) and B ($id_b) are connected; B sends $file_count files, $sent of them among A's $copies same-size files"
  # First at B's first answer, in the negotiation before A accepts the task; then, with the same files sent
  # again as a new task, a few answers in, in the negotiation of a later window while files arrive.
  send_killed 1 "$set"
  record "$work/new.before" "$inbox/new-large.bin" "$inbox/new-small.bin"
  send_killed 3 "$set"
  record "$work/new.after" "$inbox/new-large.bin" "$inbox/new-small.bin"
  diff "$work/new.before" "$work/new.after" || fail "the files of the first task changed in the second"

  # Every file B sent is in the folder under its name with its content; the copies are untouched; nothing else.
  local name
  for name in new-large.bin new-small.bin; do
    [ -f "$inbox/$name" ] || fail "A holds no $name: $(inbox_listing | grep -v '^./copy-')"
    [ "$(sha_of "$inbox/$name")" = "$(sha_of "$set/$name")" ] || fail "A's $name differs from B's"
  done
  (cd "$inbox" && find . -type f -name 'copy-*' -print0 | sort -z | xargs -0 stat -c '%n %i %s %y') \
    >"$work/candidates.stat.after"
  (cd "$inbox" && find . -type f -name 'copy-*' -print0 | sort -z | xargs -0 sha256sum) \
    >"$work/candidates.sha256.after"
  diff "$work/candidates.stat" "$work/candidates.stat.after" | head -10
  cmp -s "$work/candidates.stat" "$work/candidates.stat.after" || fail "a copy in A's folder was changed, moved or deleted"
  cmp -s "$work/candidates.sha256" "$work/candidates.sha256.after" || fail "the content of a copy in A's folder changed"
  (cd "$set" && find . -type f -name 'copy-*' -print0 | sort -z | xargs -0 sha256sum) >"$work/sent.sha256"
  (cd "$set" && find . -type f -name 'copy-*' -print0 | sort -z | (cd "$inbox" && xargs -0 sha256sum)) \
    >"$work/received.sha256"
  cmp -s "$work/sent.sha256" "$work/received.sha256" || fail "A's files differ from B's files of their names"
  local entries
  entries=$(find "$inbox" -mindepth 1 | wc -l)
  [ "$entries" = $((copies + 2)) ] ||
    fail "A's folder holds $entries entries, expected $((copies + 2)): $(inbox_listing | grep -v '^./copy-' | head -20)"
}

if [ "$mode" = kill ]; then
  run_kill
else
  run_files
fi
say "PASS"
