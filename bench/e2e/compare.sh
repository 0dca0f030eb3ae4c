#!/usr/bin/env bash
# Marrobel against rsync and socat, between two network namespaces joined by a veth pair (10.246.0.1 and
# 10.246.0.2), on three data sets:
#   A  one file of 1 GiB
#   B  10,000 files of 4 KiB in 100 folders
#   C  1,000 files of 1 MiB in 10 folders
# For each set, each way of moving it runs COMPARE_RUNS times (3) with a cold page cache (sync and
# drop_caches before every run); the median counts:
#   marrobel  the headless peer (the program's own sending service) in namespace B sends the set ("send <id>
#             <path>") over direct TCP to the real `marrobel` program in namespace A, which trusts B and takes
#             the set into its trusted folder without asking; timed from the send to both sides' tasks
#             `completed` (the sender's as its task store holds it, the receiver's in its own database). The
#             program verifies every file's SHA-256; this script checks them again afterwards.
#   rsync     `rsync -a` from namespace B to an rsync daemon (rsync://) in namespace A: the fastest verifying
#             peer. Also timed with a `sync` of the destination's file system after it (the program makes
#             every received file durable before it shows it as finished; rsync does not).
#   socat     tar -c | socat TCP -> socat | tar -x: a raw stream to disk, the limit without verification.
# Every run's files are checked with sha256sum against the sources and removed before the next run.
# Printed per set: the medians in seconds and their ratios to rsync; for Marrobel, the peak resident memory of
# both processes during the set (VmHWM, reset before the set through /proc/<pid>/clear_refs), the sender's
# core-loop lateness (a 10 ms periodic timer on its core loop: p99 and worst, from the headless peer's
# "lateness" command) and the receiver's responsiveness (the slowest answer of its /health endpoint, asked
# every 100 ms inside its namespace; the program's HTTP server runs on its core loop). Dropping the page cache
# also drops both programs' own code from memory, which they then wait to read back from disk wherever they
# run next: each worst figure is also given without the ticks or answers during which that happened.
# The mode "many" runs after the sets: it offers 100,000 files of 1 KiB and reports when the receiver's first
# file bytes land after the send (the offer built, sent, accepted and the first data flowing; the folder is
# listed before, as the Send view lists it when it is picked, and the page cache dropped after that); with
# COMPARE_MANY_WHOLE=1 the transfer then runs to its end and is checked, otherwise it is left when the
# script ends. The mode "many-window" (last, with COMPARE_SEND_WINDOW) times the same offer with the program
# itself as the sender: the headless peer ends, the window tool takes its place in its namespace, the
# receiver starts again trusting it, the folder is picked in its window and timed from the click on the
# receiver's card (the live-photo pairing of the host included).
#
# Usage (as root; needs ip netns, rsync, socat, sqlite3, python3):
#   bench/e2e/compare.sh <marrobel program> <marrobel_headless_peer> [A] [B] [C] [many] [many-window]
# with no set named, A B C many. For example, after a RelWithDebInfo build in build/:
#   sudo bench/e2e/compare.sh build/src/host/marrobel build/tests/marrobel_headless_peer
# Environment:
#   COMPARE_RUNS  runs per set and way (3)
#   COMPARE_DATA  where the data sets are made once and kept for later runs (/var/tmp/marrobel-compare-data,
#                 about 2.2 GiB and 111,000 files)
#   COMPARE_PERF  a folder: the first Marrobel run of each set is recorded with `perf record -g` on both sides
#                 (in "many" and "many-window": from the send to the first file bytes); COMPARE_PERF_ARGS replaces "-g" (for
#                 example "--call-graph dwarf" to see callers without frame pointers)
#                 (<set>-receiver.data, <set>-sender.data) and their top items are written beside them (.txt)
#   COMPARE_KEEP  1: keep the work folder (logs) after the run
#   COMPARE_WAYS  the ways to time (marrobel rsync socat); ratios need rsync
#   COMPARE_MANY_WHOLE  1: the 100,000 files of "many" run to their end and are checked
#   COMPARE_SEND_WINDOW the window tool (build/tests/marrobel_send_window) for "many-window"
#   MARROBEL_LATENESS_TRACE_MS  reaches the senders: their late core-loop ticks go to b.log and w.log (with
#                 COMPARE_KEEP and COMPARE_PERF, to be found in the profile by their time)
#   COMPARE_LOG   the log level of both programs (info; debug shows each step of an offer with its time)
# Exit status: 0 when every run moved its files whole, 1 otherwise, 77 without network namespaces.
# The machine should be quiet: other work on it shows in every figure (the load average is printed beside).
set -uo pipefail

program="${1:-}"
peer="${2:-}"
shift 2 2>/dev/null || true
if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "FAIL: no program at '$program' (usage: $0 <marrobel> <marrobel_headless_peer> [A] [B] [C] [many] [many-window])"
  exit 1
fi
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi
program=$(realpath "$program")
peer=$(realpath "$peer")
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(A B C many)
ways=" ${COMPARE_WAYS:-marrobel rsync socat} "
for set in "${sets[@]}"; do
  case "$set" in A | B | C | many) ;;
    many-window)
      send_window="${COMPARE_SEND_WINDOW:-}"
      if [ -z "$send_window" ] || [ ! -x "$send_window" ]; then
        echo "FAIL: many-window needs COMPARE_SEND_WINDOW, the window tool (marrobel_send_window)"
        exit 1
      fi
      send_window=$(realpath "$send_window")
      ;;
    *)
      echo "FAIL: unknown set '$set' (A, B, C, many or many-window)"
      exit 1
      ;;
  esac
done
for tool in rsync socat sqlite3 python3 sha256sum ip nsenter; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed (apt-get install rsync socat sqlite3)"
    exit 1
  }
done
if [ "$(id -u)" != 0 ]; then
  echo "FAIL: run as root (network namespaces and drop_caches)"
  exit 1
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=/dev/null
source "$here/../../tests/e2e/lib/namespaces.sh"

runs="${COMPARE_RUNS:-3}"
data="${COMPARE_DATA:-/var/tmp/marrobel-compare-data}"
perf_out="${COMPARE_PERF:-}"
readonly address_a=10.246.0.1 address_b=10.246.0.2 id_b=compare-sender
readonly rsync_port=8730 socat_port=8731
tag="$$"
ns_a="mbcp${tag}a"
ns_b="mbcp${tag}b"
veth_a="mbcpa${tag}"
veth_b="mbcpb${tag}"
work=$(mktemp -d /var/tmp/marrobel-compare-XXXXXX)
started_at=$(now)
pids=()
pid_a=""
pid_b=""
failures=0

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}
cleanup() {
  exec 4>&- 2>/dev/null
  kill_and_reap "${pids[@]}"
  netns_delete_all
  if [ "${COMPARE_KEEP:-0}" = 1 ]; then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap '' PIPE
fail() {
  say "FAIL: $*"
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "----- $(basename "$log") (last 30 lines) -----"
    tail -30 "$log"
  done
  exit 1
}
cold_cache() {
  sync
  echo 3 >/proc/sys/vm/drop_caches || fail "cannot drop the page cache"
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
seconds() { awk -v ms="$1" 'BEGIN {printf "%.2f", ms / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}'; }

# --- The data sets, made once in $data and kept (a marker file tells that one is whole).
make_set() {
  local set=$1 folder="$data/$1"
  [ -f "$folder/.whole" ] && return 0
  say "making data set $set in $folder"
  rm -rf "$folder"
  mkdir -p "$folder" || fail "cannot make $folder"
  case "$set" in
    A) head -c $((1024 * 1024 * 1024)) /dev/urandom >"$folder/one-gib.bin" || fail "cannot write set A" ;;
    B | C | many)
      local folders per size name
      case "$set" in
        B) folders=100 per=100 size=4096 name=small-files ;;
        C) folders=10 per=100 size=$((1024 * 1024)) name=mib-files ;;
        many) folders=100 per=1000 size=1024 name=many-files ;;
      esac
      local f
      for ((f = 0; f < folders; f++)); do
        mkdir -p "$folder/$name/folder $f"
        head -c $((per * size)) /dev/urandom |
          split -b "$size" -a 4 -d --additional-suffix=".dat" - "$folder/$name/folder $f/file " ||
          fail "cannot write set $set"
      done
      ;;
  esac
  touch "$folder/.whole"
}
# The path sent for a set: the file of A, the folder of the others.
source_of() {
  case "$1" in
    A) echo "$data/A/one-gib.bin" ;;
    B) echo "$data/B/small-files" ;;
    C) echo "$data/C/mib-files" ;;
    many) echo "$data/many/many-files" ;;
  esac
}
# digests <folder> <name>: the SHA-256 of every file below <folder>/<name>, by path.
digests() { (cd "$1" && find "$2" -type f -print0 | sort -z | xargs -0 -r sha256sum); }
# check_received <set> <destination folder> <way>: the set arrived whole in the folder.
check_received() {
  local source name
  source=$(source_of "$1")
  name=$(basename "$source")
  [ -f "$data/$1.sha256" ] || digests "$(dirname "$source")" "$name" >"$data/$1.sha256"
  if ! digests "$2" "$name" | cmp -s - "$data/$1.sha256"; then
    say "FAIL: $3 did not deliver set $1 whole: $(digests "$2" "$name" | diff - "$data/$1.sha256" | head -5)"
    failures=$((failures + 1))
    return 1
  fi
  local extra
  extra=$(find "$2" -type f | wc -l)
  if [ "$extra" != "$(wc -l <"$data/$1.sha256")" ]; then
    say "FAIL: $3 left $extra files for set $1, expected $(wc -l <"$data/$1.sha256")"
    failures=$((failures + 1))
    return 1
  fi
}

for set in "${sets[@]}"; do make_set "${set%-window}"; done

# --- The namespaces.
netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"
netns_default_route "$ns_a" "$veth_a" "$address_b"
netns_default_route "$ns_b" "$veth_b" "$address_a"
mkdir -p "$work/home-a" "$work/inbox-a" "$work/rsync-in" "$work/socat-in"

# --- B: the headless peer, read line by line from a FIFO on descriptor 4; its answers go to b.out.
mkfifo "$work/b.in" || fail "mkfifo"
nsenter --net="/run/netns/$ns_b" env MARROBEL_LOG="${COMPARE_LOG:-info}" TMPDIR="$work" "$peer" "$id_b" \
  <"$work/b.in" >"$work/b.out" 2>"$work/b.log" &
pid_b=$!
pids+=("$pid_b")
exec 4>"$work/b.in"
answer_count() {
  local count
  count=$(grep -c '^@@ ' "$work/b.out" 2>/dev/null)
  echo "${count:-0}"
}
reply=""
ask() {
  local before deadline
  before=$(answer_count)
  echo "$1" >&4
  deadline=$(($(now) + 30000))
  until [ "$(answer_count)" -gt "$before" ]; do
    running "$pid_b" || fail "the sender is gone while answering '$1'"
    [ "$(now)" -lt "$deadline" ] || fail "no answer of the sender to '$1' within 30 s"
    sleep 0.02
  done
  reply=$(grep '^@@ ' "$work/b.out" | sed -n "$((before + 1))p" | cut -c4-)
}
has() { [[ "$1" == *"$2"* ]]; }
text_of() { grep -o "\"$2\":\"[^\"]*\"" <<<"$1" | head -n 1 | cut -d '"' -f 4; }
number_of() { grep -o "\"$2\":[0-9.eE+-]*" <<<"$1" | head -n 1 | cut -d : -f 2; }

ask "trusted $work/inbox-a"
has "$reply" '"trustedDevice":{' || fail "the sender gave no trusted-device record: $reply"
python3 - "$work/home-a/preferences.json" "$reply" <<'PY' || fail "cannot write the receiver's preferences"
import json, sys
record = json.loads(sys.argv[2])["trustedDevice"]
with open(sys.argv[1], "w") as out:
    json.dump({"marrobel.trusted_devices.v1": json.dumps([record])}, out)
PY

# --- A: the real program.
start_a() {
  nsenter --net="/run/netns/$ns_a" env MARROBEL_HOME="$work/home-a" QT_QPA_PLATFORM=offscreen \
    MARROBEL_LOG="${COMPARE_LOG:-info}" "$program" >>"$work/a.log" 2>&1 </dev/null &
  pid_a=$!
  pids+=("$pid_a")
}
start_a
instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
closes_of_b() { grep -F "Peer connection closed: " "$work/a.log" | grep -cF "($id_b)"; }
auths_of_b() { grep -F "Peer authenticated: " "$work/a.log" | grep -cF "($id_b)"; }
deadline=$(($(now) + 30000))
until [ -n "$(instance_id_of "$work/home-a")" ] && [ "$(auths_of_b)" -gt 0 ]; do
  [ "$(now)" -lt "$deadline" ] || fail "the two programs did not connect within 30 s"
  running "$pid_a" || fail "the receiver is gone before the first run"
  sleep 0.2
done
id_a=$(instance_id_of "$work/home-a")
# Each program handles the network it started on once and connects again after it.
sleep 4
deadline=$(($(now) + 20000))
until [ "$(auths_of_b)" -gt "$(closes_of_b)" ]; do
  [ "$(now)" -lt "$deadline" ] || fail "the two programs did not connect again after settling"
  sleep 0.2
done
deadline=$(($(now) + 20000))
until ask receivers && has "$reply" "\"$id_a\""; do
  [ "$(now)" -lt "$deadline" ] || fail "the sender does not list the receiver ($id_a): $reply"
  sleep 0.2
done
database_a=""

# --- The rsync daemon in A.
cat >"$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pid
use chroot = no
[in]
  path = $work/rsync-in
  read only = no
  uid = root
  gid = root
EOF
nsenter --net="/run/netns/$ns_a" rsync --daemon --no-detach --config="$work/rsyncd.conf" \
  --address="$address_a" --port="$rsync_port" --log-file="$work/rsyncd.log" &
pids+=($!)

# --- A program's responsiveness: its /health asked every 100 ms in its namespace, one line per answer.
# probe_health <namespace> <pid> <file>; the receiver's runs throughout, its slowest answers kept per set.
probe_health() {
  : >"$3"
  nsenter --net="/run/netns/$1" python3 - "$3" "$2" <<'PY' &
import os, socket, sys, time
path, pid = sys.argv[1], sys.argv[2]
# The program's major page faults so far (pages it waited for the disk to read), or -1.
def page_ins():
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[9])
    except (OSError, ValueError, IndexError):
        return -1
while True:
    start = time.monotonic()
    before = page_ins()
    try:
        with socket.create_connection(("127.0.0.1", 8787), timeout=5) as connection:
            connection.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := connection.recv(4096):
                answer += chunk
        ms = (time.monotonic() - start) * 1000 if b'"ok":true' in answer else -1
    except OSError:
        ms = -1
    after = page_ins()
    with open(path, "a") as out:
        out.write(f"{ms:.1f} {int(before < 0 or after != before)}\n")
    time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
PY
  pids+=($!)
}
probe_health "$ns_a" "$pid_a" "$work/health"
# health_figures <first line> [<file>]: p99 and worst of the receiver's answers (or those in the file) from that
# line on (each line: milliseconds, and 1 when the program read pages back from disk meanwhile), the worst
# without those, and the failures.
health_figures() {
  tail -n +"$1" "${2:-$work/health}" | sort -n |
    awk '$1 < 0 {f++; next} {v[++n] = $1; if ($2 == 0 && $1 > r) r = $1} END {
    if (n == 0) {print "no answers"; exit}
    printf "p99 %.1f ms, worst %.1f ms (%.1f ms without page-ins from disk) over %d answers, %d failed",
      v[int(0.99 * (n - 1)) + 1], v[n], r, n, f + 0}'
}

# The headless peer sets its sending side up (store, preferences, workers) when it is first used, where the
# program has its own from the start: listing an empty folder sets it up before anything is timed.
mkdir -p "$work/empty"
ask "choose $work/empty"
has "$reply" '"chosen":0' || fail "the sender could not list an empty folder: $reply"

say "ready: receiver $id_a (pid $pid_a) in $ns_a, sender $id_b (pid $pid_b) in $ns_b; $(nproc) cores, \
load $(cut -d ' ' -f 1-3 /proc/loadavg); runs per set: $runs"

# --- One run of each way. Each sets `elapsed_ms`, or fails the run (elapsed_ms empty).
elapsed_ms=""
perf_pids=()
start_perf() {
  perf_pids=()
  [ -n "$perf_out" ] || return 0
  mkdir -p "$perf_out"
  perf record ${COMPARE_PERF_ARGS:--g} -o "$perf_out/$1-receiver.data" -p "$pid_a" >"$work/perf-a.log" 2>&1 &
  perf_pids+=($!)
  perf record ${COMPARE_PERF_ARGS:--g} -o "$perf_out/$1-sender.data" -p "$pid_b" >"$work/perf-b.log" 2>&1 &
  perf_pids+=($!)
  sleep 1
}
stop_perf() {
  [ ${#perf_pids[@]} -gt 0 ] || return 0
  local pid side
  for pid in "${perf_pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "${perf_pids[@]}"; do wait "$pid" 2>/dev/null; done
  perf_pids=()
  for side in receiver sender; do
    perf report -i "$perf_out/$1-$side.data" --stdio --no-children --percent-limit 0.7 --sort dso,symbol \
      -g none 2>/dev/null | grep -v '^#' | grep -v '^$' >"$perf_out/$1-$side.txt"
    say "perf $1 $side (self time, top items):"
    head -12 "$perf_out/$1-$side.txt" | sed -E 's/ +/ /g; s/ - - $//; s/^/     /' | cut -c1-160
  done
}
receiver_status() {
  [ -n "$database_a" ] || database_a=$(find "$work/home-a" -name marrobel.sqlite -print -quit)
  [ -n "$database_a" ] || return 0
  sqlite3 -readonly "$database_a" ".timeout 2000" \
    "SELECT status FROM tasks WHERE task_id = '$1'" 2>/dev/null | head -1
}
run_marrobel() {
  local set=$1 profile=$2 source start task_id="" status receiver sender_done="" receiver_done=""
  source=$(source_of "$set")
  elapsed_ms=""
  rm -rf "${work:?}/inbox-a/"* "$work"/inbox-a/.marrobel-* 2>/dev/null
  cold_cache
  [ "$profile" = yes ] && start_perf "$set"
  # The task of the run before answers until this run's task is stored: its id is left aside.
  ask task
  local previous
  previous=$(text_of "$reply" taskId)
  start=$(now)
  ask "send $id_a $source"
  has "$reply" '"sending":true' || fail "the sender did not start sending: $reply"
  while [ -z "$sender_done" ] || [ -z "$receiver_done" ]; do
    ask task
    has "$reply" '"error":' && fail "the sender could not send: $reply"
    status=""
    if [ "$(text_of "$reply" taskId)" != "$previous" ]; then
      [ -n "$task_id" ] || task_id=$(text_of "$reply" taskId)
      status=$(text_of "$reply" status)
    fi
    case "$status" in
      completed) [ -n "$sender_done" ] || sender_done=$(now) ;;
      incomplete | paused | failed | canceled) fail "the sender's task $task_id ended $status: $reply" ;;
    esac
    if [ -n "$task_id" ] && [ -z "$receiver_done" ]; then
      receiver=$(receiver_status "$task_id")
      case "$receiver" in
        completed) receiver_done=$(now) ;;
        failed | canceled | incomplete) fail "the receiver's task $task_id ended $receiver" ;;
      esac
    fi
    running "$pid_a" || fail "the receiver is gone during set $set"
    [ $(($(now) - start)) -lt 900000 ] || fail "set $set did not complete within 15 minutes (task: $reply)"
    sleep 0.05
  done
  local done_at=$sender_done
  [ "$receiver_done" -gt "$done_at" ] && done_at=$receiver_done
  elapsed_ms=$((done_at - start))
  [ "$profile" = yes ] && stop_perf "$set"
  grep -qF "Direct TCP session configured" "$work/b.log" || say "note: the sender used no direct TCP session"
  check_received "$set" "$work/inbox-a" marrobel || elapsed_ms=""
}
run_rsync() {
  local set=$1 source start
  source=$(source_of "$set")
  elapsed_ms="" synced_ms=""
  rm -rf "${work:?}/rsync-in/"* 2>/dev/null
  cold_cache
  start=$(now)
  if ! nsenter --net="/run/netns/$ns_b" rsync -a "$source" "rsync://$address_a:$rsync_port/in/" \
    >"$work/rsync.log" 2>&1; then
    say "FAIL: rsync: $(tail -3 "$work/rsync.log")"
    failures=$((failures + 1))
    return
  fi
  elapsed_ms=$(($(now) - start))
  sync -f "$work/rsync-in"
  synced_ms=$(($(now) - start))
  check_received "$set" "$work/rsync-in" rsync || elapsed_ms=""
}
run_socat() {
  local set=$1 source start listener
  source=$(source_of "$set")
  elapsed_ms=""
  rm -rf "${work:?}/socat-in/"* 2>/dev/null
  cold_cache
  # shellcheck disable=SC2016 # expanded by the inner shell
  nsenter --net="/run/netns/$ns_a" bash -c 'socat -u TCP-LISTEN:'"$socat_port"',bind='"$address_a"',reuseaddr STDOUT |
    tar -x -C "$0"' "$work/socat-in" 2>"$work/socat-a.log" &
  listener=$!
  start=$(now)
  # shellcheck disable=SC2016 # expanded by the inner shell
  if ! nsenter --net="/run/netns/$ns_b" bash -c 'tar -c -C "$0" "$1" | socat -u STDIN \
    TCP:'"$address_a:$socat_port"',retry=100,interval=0.02' "$(dirname "$source")" "$(basename "$source")" \
    2>"$work/socat-b.log"; then
    say "FAIL: socat sender: $(tail -3 "$work/socat-b.log")"
    kill_and_reap "$listener"
    failures=$((failures + 1))
    return
  fi
  wait "$listener"
  elapsed_ms=$(($(now) - start))
  check_received "$set" "$work/socat-in" socat || elapsed_ms=""
}

# --- The 100,000-file offer: from the send to the receiver's first file bytes, then to the end.
run_many() {
  local source start first="" task_id="" status=""
  source=$(source_of many)
  rm -rf "${work:?}/inbox-a/"* 2>/dev/null
  # The folder is listed first, as the Send view lists it when the user picks it; the time runs from the send.
  ask "choose $source"
  [ "$(number_of "$reply" chosen)" = 100000 ] || fail "the sender did not list the 100,000 files: $reply"
  cold_cache
  ask task
  local previous
  previous=$(text_of "$reply" taskId)
  start_perf many
  start=$(now)
  ask "send $id_a"
  has "$reply" '"sending":true' || fail "the sender did not start sending: $reply"
  while [ -z "$first" ]; do
    if [ -n "$(find "$work/inbox-a" -name '.marrobel-write-probe-*' -prune -o -type f -size +0 -print -quit)" ]; then
      first=$(($(now) - start))
    fi
    running "$pid_a" || fail "the receiver is gone during the 100,000-file offer"
    [ $(($(now) - start)) -lt 120000 ] || fail "no file bytes reached the receiver within 120 s"
    sleep 0.02
  done
  stop_perf many
  many_line="many: 100,000 files offered, accepted and the first file bytes at the receiver $(seconds "$first") \
s after the send (target: within 3 s)"
  say "$many_line"
  summary+=("$many_line")
  [ "${COMPARE_MANY_WHOLE:-0}" = 1 ] || return 0
  while [ "$status" != completed ]; do
    sleep 1
    [ $(($(now) - start)) -lt 1800000 ] || fail "the 100,000 files did not complete within 30 minutes"
    ask task
    [ "$(text_of "$reply" taskId)" = "$previous" ] && continue
    [ -n "$task_id" ] || task_id=$(text_of "$reply" taskId)
    status=$(text_of "$reply" status)
    case "$status" in
      incomplete | paused | failed | canceled) fail "the sender's task $task_id ended $status: $reply" ;;
    esac
  done
  say "many: all 100,000 files completed $(seconds $(($(now) - start))) s after the send"
  check_received many "$work/inbox-a" marrobel && say "many: every file's SHA-256 checked"
  rm -rf "${work:?}/inbox-a/"* 2>/dev/null
}

# --- The 100,000-file offer with the program itself as the sender, through its window.
run_many_window() {
  local first="" sending="" deadline
  say "many-window: the window tool takes the sender's place"
  ask quit
  wait "$pid_b" 2>/dev/null
  kill -TERM "$pid_a" && wait "$pid_a" 2>/dev/null
  rm -rf "${work:?}/inbox-a/"* 2>/dev/null
  mkdir -p "$work/home-w"
  nsenter --net="/run/netns/$ns_b" env QT_QPA_PLATFORM=offscreen MARROBEL_LOG="${COMPARE_LOG:-info}" \
    MARROBEL_HOME="$work/home-w" RECEIVER="$id_a" RECEIVER_FOLDER="$work/inbox-a" GO_FILE="$work/go" \
    TMPDIR="$work" "$send_window" 600 "$(source_of many)" >"$work/w.out" 2>"$work/w.log" &
  local pid_w=$!
  pids+=("$pid_w")
  # From here the window tool is the sender (perf records it as such).
  pid_b=$pid_w
  w_said() { grep -q "^$1" "$work/w.out" 2>/dev/null; }
  deadline=$(($(now) + 30000))
  until w_said "trusted-device "; do
    running "$pid_w" || fail "the window tool is gone before its network side came up"
    [ "$(now)" -lt "$deadline" ] || fail "the window tool's network side did not come up within 30 s"
    sleep 0.1
  done
  python3 - "$work/home-a/preferences.json" "$(sed -n 's/^trusted-device //p' "$work/w.out")" <<'PY' ||
import json, sys
with open(sys.argv[1]) as stored:
    preferences = json.load(stored)
preferences["marrobel.trusted_devices.v1"] = json.dumps([json.loads(sys.argv[2])])
with open(sys.argv[1], "w") as out:
    json.dump(preferences, out)
PY
    fail "cannot write the receiver's preferences"
  start_a
  # The folder is picked and listed in the window first; the time runs from the click on the card.
  deadline=$(($(now) + 120000))
  until w_said chosen; do
    running "$pid_w" || fail "the window tool is gone before the folder was listed"
    [ "$(now)" -lt "$deadline" ] || fail "the window did not list the folder within 120 s"
    sleep 0.1
  done
  # The probe starts before the page cache is dropped: its own start would read from the disk meanwhile.
  probe_health "$ns_b" "$pid_w" "$work/health-w"
  sleep 1
  cold_cache
  start_perf many-window
  local health_from
  health_from=$(($(wc -l <"$work/health-w") + 1))
  touch "$work/go"
  until [ -n "$first" ]; do
    [ -n "$sending" ] || sending=$(sed -n 's/^sending //p' "$work/w.out")
    if [ -n "$sending" ] &&
      [ -n "$(find "$work/inbox-a" -name '.marrobel-write-probe-*' -prune -o -type f -size +0 -print -quit)" ]; then
      first=$(($(now) - sending))
    fi
    running "$pid_a" || fail "the receiver is gone during the 100,000-file offer through the window"
    running "$pid_w" || fail "the window tool is gone during the 100,000-file offer"
    [ "$(now)" -lt "$deadline" ] || fail "no file bytes reached the receiver within 120 s of the click"
    sleep 0.02
  done
  head -n "$(wc -l <"$work/health-w")" "$work/health-w" | tail -n +"$health_from" >"$work/health-w-first"
  stop_perf many-window
  many_line="many-window: 100,000 files sent through the program's window, the first file bytes at the \
receiver $(seconds "$first") s after the click on its card (target: within 3 s)"
  say "$many_line"
  # The window tool tells its core loop's lateness from the click until its task went on to transfer.
  deadline=$(($(now) + 10000))
  until w_said lateness-until-transferring || [ "$(now)" -gt "$deadline" ]; do sleep 0.1; done
  summary+=("$many_line" "    sender /health until then: $(health_figures 1 "$work/health-w-first")"
    "    sender core-loop $(sed -n 's/^lateness-until-transferring/lateness until the data flowed:/p' "$work/w.out")")
  # Then on to the task's end, its page open in the window as after every send.
  deadline=$(($(now) + 300000))
  until w_said lateness-while-transferring || ! running "$pid_w" || [ "$(now)" -gt "$deadline" ]; do sleep 0.2; done
  local ended
  ended=$(sed -n 's/^ended [^ ]* //p' "$work/w.out")
  say "many-window: the task ended ${ended:-without an end} $(seconds $(($(now) - sending))) s after the click"
  summary+=("    sender core-loop $(sed -n 's/^lateness-while-transferring/lateness from then on to the end, the task page open:/p' \
    "$work/w.out") (the task ${ended:-did not end})")
}

summary=()
many=no
many_window=no
for set in "${sets[@]}"; do
  if [ "$set" = many ] || [ "$set" = many-window ]; then
    [ "$set" = many ] && many=yes
    [ "$set" = many-window ] && many_window=yes
    continue
  fi
  say "set $set: $(find "$(source_of "$set")" -type f | wc -l) files, $(du -sh --apparent-size "$(source_of "$set")" |
    cut -f1)"
  # Peaks from here: the resident high-water marks of both processes start again at their current size.
  if ! { echo 5 >"/proc/$pid_a/clear_refs" && echo 5 >"/proc/$pid_b/clear_refs"; }; then
    fail "cannot reset the RSS peaks"
  fi
  ask "lateness reset"
  health_from=$(($(wc -l <"$work/health") + 1))
  times_m=() times_r=() times_rs=() times_s=()
  for ((run = 1; run <= runs; run++)); do
    profile=no
    [ "$run" = 1 ] && [ -n "$perf_out" ] && profile=yes
    m="" r="" synced_ms="" elapsed_ms=""
    if [[ "$ways" == *" marrobel "* ]]; then
      run_marrobel "$set" "$profile"
      [ -n "$elapsed_ms" ] && times_m+=("$elapsed_ms")
      m=$elapsed_ms
    fi
    if [[ "$ways" == *" rsync "* ]]; then
      run_rsync "$set"
      [ -n "$elapsed_ms" ] && times_r+=("$elapsed_ms") && times_rs+=("$synced_ms")
      r=$elapsed_ms
    fi
    elapsed_ms=""
    if [[ "$ways" == *" socat "* ]]; then
      run_socat "$set"
      [ -n "$elapsed_ms" ] && times_s+=("$elapsed_ms")
    fi
    say "set $set run $run: marrobel ${m:-failed} ms, rsync ${r:-failed} ms (${synced_ms:-?} ms with sync), \
socat ${elapsed_ms:-failed} ms"
  done
  hwm_a=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$pid_a/status")
  hwm_b=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$pid_b/status")
  ask lateness
  lateness=$(awk -v p99="$(number_of "$reply" p99Ms)" -v worst="$(number_of "$reply" worstMs)" \
    -v own="$(number_of "$reply" worstLessCpuWaitMs)" -v ticks="$(number_of "$reply" ticks)" \
    -v resident="$(number_of "$reply" worstLessCpuWaitWithoutPageInsMs)" \
    'BEGIN {printf "p99 %.1f ms, worst %.1f ms (%.1f ms less its waits for a CPU; %.1f ms without page-ins " \
      "from disk) over %d ticks", p99, worst, own, resident, ticks}')
  health=$(health_figures "$health_from")
  m=0 r=0 rs=0 s=0
  [ ${#times_m[@]} -gt 0 ] && m=$(median "${times_m[@]}")
  [ ${#times_r[@]} -gt 0 ] && r=$(median "${times_r[@]}") rs=$(median "${times_rs[@]}")
  [ ${#times_s[@]} -gt 0 ] && s=$(median "${times_s[@]}")
  line="set $set: marrobel $(seconds "$m") s ($(ratio "$m" "$r") rsync, $(ratio "$m" "$rs") rsync+sync), \
rsync $(seconds "$r") s ($(seconds "$rs") s with sync), socat $(seconds "$s") s ($(ratio "$s" "$r") rsync) \
[runs: marrobel ${times_m[*]:-none}, rsync ${times_r[*]:-none}, socat ${times_s[*]:-none} ms]"
  summary+=("$line" "    peak RSS: receiver $hwm_a MB, sender $hwm_b MB; sender core-loop lateness: $lateness"
    "    receiver /health: $health")
  say "$line"
done

[ "$many" = yes ] && run_many
[ "$many_window" = yes ] && run_many_window

echo
echo "==== Marrobel against rsync and socat (medians of $runs cold-cache runs; load now $(cut -d ' ' -f 1-3 \
/proc/loadavg), $(nproc) cores)"
printf '%s\n' "${summary[@]}"
[ "$failures" = 0 ] || fail "$failures runs did not deliver their files whole"
say "done"
