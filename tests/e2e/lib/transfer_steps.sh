# shellcheck shell=bash disable=SC2154
# Sourced after lib/two_peers.sh by the scripts that send a folder from A's sending service to B's receiving
# service and check what B published. The script sets `mode` (direct_tcp or data_channel) and, for the
# restarts, `peer_homes`. It gets:
#   start_receiving            B's receiving service on (for the data channel, without a direct-TCP listener)
#   send_folder <folder>       A offers the folder, B accepts it; sets `task_id`, `file_count`, `save_folder`
#   task_is <status>           A's task (as its stored row holds it) has the status
#   stored_as <status>         B's stored incoming task has the status
#   settled                    A's task ended its session (completed, waiting for the device, or incomplete)
#   published_count            how many files B's save folder holds (part files too)
#   restart <a|b>              kills the peer (SIGKILL) and starts it anew on its own home; waits until both
#                              see each other again (B's receiving service on again)
#   offer_again                A offers its task again; B takes it back at once, or the user accepts it
#   finish_and_check <folder>  waits for completion on both sides (`completed_ms` after the offer), then
#                              checks what B published
#   quit_both                  both peers end on "quit" with status 0

start_receiving() {
  if [ "$mode" = data_channel ]; then
    # An address of no interface here: B's direct-TCP listener cannot bind it, so B offers no direct TCP.
    ask b "receive on 192.0.2.1"
  else
    ask b "receive on"
  fi
  [ "$reply" = '{"receive":"on"}' ] || fail "B did not start its receiving service: $reply"
}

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
settled() { task_is completed || task_is waiting_connection || task_is incomplete; }
published_count() { find "$save_folder" -type f 2>/dev/null | wc -l; }

file_count=0
save_folder=""
sent_at=0
send_folder() {
  local folder="$1"
  file_count=$(find "$folder" -type f | wc -l)
  sent_at=$(now)
  ask a "send $id_b $folder"
  has "$reply" '"sending":true' || fail "A did not start sending: $reply"
  poll 120 "task at A" new_task
  poll 120 "pending request of $task_id at B" pending_at_b
  has "$reply" "\"files\":$file_count," || fail "B does not list $file_count files: $reply"
  say "B lists $task_id with $file_count files ($(($(now) - sent_at)) ms)"
  ask b accept
  has "$reply" '"accepted":true' || fail "B did not accept: $reply"
  ask b incoming
  save_folder=$(text_of "$reply" saveFolder)
  [ -n "$save_folder" ] || fail "B names no save folder: $reply"
}

restarts=0
restart() {
  local side="$1" pid
  if [ "$side" = a ]; then pid="$pid_a"; else pid="$pid_b"; fi
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  restarts=$((restarts + 1))
  # The logs of the killed run stay beside the new ones.
  mv "$work/$side.log" "$work/$side.log.$restarts"
  mv "$work/$side.out" "$work/$side.out.$restarts"
  if [ "$side" = a ]; then
    exec 3>&-
    start_peer a "$ns_a" "$id_a"
    pid_a=$!
    exec 3>"$work/a.in"
  else
    exec 4>&-
    start_peer b "$ns_b" "$id_b"
    pid_b=$!
    exec 4>"$work/b.in"
    start_receiving
  fi
  poll 30 "B seen by A again" lists_peer a "$id_b"
  poll 30 "A seen by B again" lists_peer b "$id_a"
}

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

# finish_and_check <folder> [<seconds>]
finish_and_check() {
  local folder="$1" limit="${2:-150}" stored dispositions others received left copies
  poll "$limit" "end of $task_id's session at A" settled
  # Both programs are there and the link is up: the session ends completed, not waiting for the device.
  task_is completed || fail "A's task $task_id ended its session without completing: $reply"
  poll 30 "completion of $task_id at B" stored_as completed
  completed_ms=$(($(now) - sent_at))
  stored=$(stored_at_b)
  dispositions=$(grep -o '"dispositions":\[[^]]*\]' <<<"$stored")
  others=$(grep -o '"[a-z_]*"' <<<"${dispositions#*:}" | grep -vc '"completed"')
  [ "$others" = 0 ] || fail "B did not complete every file: $dispositions"
  # The files went the way the mode says (in the logs of every run of the peer: after a restart, a session
  # that finds every file at B already sends nothing).
  if [ "$mode" = data_channel ]; then
    grep -q "No direct-TCP listener for the receive" "$work"/b.log* || fail "B offered direct TCP"
    grep -q "Direct TCP session configured" "$work"/a.log* && fail "A sent over direct TCP"
  else
    grep -q "Direct TCP session configured" "$work"/a.log* || fail "A did not send over direct TCP"
  fi
  say "$task_id completed on both sides over $mode ($completed_ms ms from the offer)"

  received="$save_folder/$(basename "$folder")"
  [ -d "$received" ] || fail "B has no folder $received: $(ls -la "$save_folder")"
  (cd "$folder" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) >"$work/sent.sha256"
  (cd "$received" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) >"$work/received.sha256"
  if ! cmp -s "$work/sent.sha256" "$work/received.sha256"; then
    diff "$work/sent.sha256" "$work/received.sha256" | head -20
    fail "the files B published differ from A's"
  fi
  copies=$(find "$save_folder" -name '* (1)*' | head -5)
  [ -z "$copies" ] || fail "B published a file twice: $copies"
  left=$(published_count)
  [ "$left" = "$file_count" ] ||
    fail "B's save folder holds $left files, expected the $file_count published: $(find "$save_folder" -type f -name '*part*' | head)"
  say "SHA-256 of all $file_count files equal on both sides; no copy, no part file left"
}

quit_both() {
  local side pid status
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
}

# make_mixed_folder <folder> <large MiB> <subfolders> <small files per subfolder>: a large file, the small
# files of 4 KiB in subfolders, an empty file, an empty folder, names in Chinese and with spaces.
make_mixed_folder() {
  local folder="$1" mib="$2" count="$3" each="$4" f sub
  mkdir -p "$folder/空文件夹 empty"
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$folder/large 大文件.bin"
  : >"$folder/empty file.dat"
  printf '你好, world\n' >"$folder/问候 greeting.txt"
  # One random block cut into pieces (cheaper than reading /dev/urandom per file).
  head -c $((count * each * 4096)) /dev/urandom >"$work/blocks"
  for ((f = 0; f < count; f++)); do
    sub="$folder/folder $f 文件夹"
    mkdir -p "$sub"
    dd if="$work/blocks" bs=4096 skip=$((f * each)) count="$each" status=none |
      split -b 4096 -a 4 -d --additional-suffix=" 小.dat" - "$sub/small " ||
      fail "cannot write the small files"
  done
  rm -f "$work/blocks"
}
