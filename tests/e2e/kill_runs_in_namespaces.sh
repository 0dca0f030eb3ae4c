#!/usr/bin/env bash
# Seeded kill runs between two real processes, each in a network namespace of its own joined by a veth pair:
# A sends a mixed folder (a large file, many small files in folders, an empty file, an empty folder, names in
# Chinese and with spaces) to B over direct TCP. Two or three times during the transfer, the chosen side is
# killed (SIGKILL) at a point drawn from the seed (a time after the last start, or a count of files published
# at B) and started anew on its own home; then A offers the task again (a restarted A finds it in its task
# store). Each run ends with the task completed on both sides, every file B published holding the SHA-256 of
# the file A sent, no file published twice and no part file left.
#
# Usage: kill_runs_in_namespaces.sh <marrobel_headless_peer> <receiver|sender> [<seed>...] [long]
#   Each seed is one run in namespaces of its own; MARROBEL_KILL_SEEDS="<seed> ..." replaces the seeds given
#   (to run a failing seed again). Without seeds, one seed is drawn and printed.
#   long: a larger folder and, without seeds, 20 drawn seeds; runs only with MARROBEL_E2E_LONG=1.
# Exit status 77 (skipped) when network namespaces cannot be created here, or for a long case without
# MARROBEL_E2E_LONG=1.
set -uo pipefail

peer="${1:-}"
side="${2:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi
case "$side" in
  receiver) readonly victim=b ;;
  sender) readonly victim=a ;;
  *)
    echo "FAIL: unknown side '$side' (receiver or sender)"
    exit 1
    ;;
esac
shift 2
long=""
seeds=()
for argument in "$@"; do
  if [ "$argument" = long ]; then long=long; else seeds+=("$argument"); fi
done
if [ -n "$long" ] && [ "${MARROBEL_E2E_LONG:-}" != 1 ]; then
  echo "SKIP: a long case (set MARROBEL_E2E_LONG=1 to run it)"
  exit 77
fi
if [ -n "${MARROBEL_KILL_SEEDS:-}" ]; then read -r -a seeds <<<"$MARROBEL_KILL_SEEDS"; fi
if [ ${#seeds[@]} = 0 ]; then
  draws=1
  [ -n "$long" ] && draws=20
  for ((i = 0; i < draws; i++)); do seeds+=($((RANDOM * 32768 + RANDOM))); done
fi

# --- Several seeds: one run of this script per seed, then the summary -----------------------------------------
if [ ${#seeds[@]} -gt 1 ]; then
  echo "kill runs of the $side, seeds: ${seeds[*]}"
  failed=()
  skipped=0
  for seed in "${seeds[@]}"; do
    started=$SECONDS
    status=0
    env -u MARROBEL_KILL_SEEDS bash "$0" "$peer" "$side" "$seed" $long || status=$?
    case "$status" in
      0) echo "== seed $seed: passed ($((SECONDS - started)) s)" ;;
      77)
        echo "== seed $seed: skipped"
        skipped=$((skipped + 1))
        ;;
      *)
        echo "== seed $seed: FAILED ($((SECONDS - started)) s)"
        failed+=("$seed")
        ;;
    esac
  done
  [ "$skipped" = ${#seeds[@]} ] && exit 77
  if [ ${#failed[@]} -gt 0 ]; then
    echo "FAIL: seeds ${failed[*]} of the $side; again with: MARROBEL_KILL_SEEDS=\"${failed[*]}\" $0 $peer $side $long"
    exit 1
  fi
  echo "kill runs of the $side: all ${#seeds[@]} seeds passed"
  exit 0
fi

# --- One run -------------------------------------------------------------------------------------------------
readonly seed="${seeds[0]}"
RANDOM=$seed
readonly address_a=10.243.0.1 address_b=10.243.0.2 ns_prefix=mbkr veth_prefix=mbkr
readonly id_a="e2e-kr-a-$side-$seed" id_b="e2e-kr-b-$side-$seed"
readonly mode=direct_tcp
peer_homes=1
if [ -n "$long" ]; then
  readonly large_mib=256 folders=20 per_folder=100 longest_wait_ms=5000
else
  readonly large_mib=64 folders=8 per_folder=100 longest_wait_ms=1500
fi
# shellcheck source-path=SCRIPTDIR source=lib/two_peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/two_peers.sh"
# shellcheck source-path=SCRIPTDIR source=lib/transfer_steps.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/transfer_steps.sh"
say "seed $seed: kills of the $side (again with: MARROBEL_KILL_SEEDS=$seed $0 $peer $side $long)"

folder="$work/outbox/Trip 旅行 2026"
make_mixed_folder "$folder" "$large_mib" "$folders" "$per_folder"
start_receiving
send_folder "$folder"

both_completed() { task_is completed && stored_as completed; }
# reached_or_settled <count>: B published that many files, or A's session ended.
reached_or_settled() { [ "$(published_count)" -ge "$1" ] || settled; }

readonly kills=$((2 + RANDOM % 2))
for ((k = 1; k <= kills; k++)); do
  # A killed A could not offer a completed task again (nor would the program): it stops at A's completion.
  if both_completed || { [ "$victim" = a ] && task_is completed; }; then
    say "completed before kill $k of $kills"
    break
  fi
  if ((RANDOM % 2 == 0)); then
    wait_ms=$((RANDOM % longest_wait_ms))
    point="$wait_ms ms after the start"
    sleep "$((wait_ms / 1000)).$(printf '%03d' $((wait_ms % 1000)))"
  else
    target=$(($(published_count) + 1 + RANDOM % (file_count / kills)))
    # Up to every file: B may be killed between its last file and its last acknowledgement.
    [ "$target" -gt "$file_count" ] && target=$file_count
    point="at $target files published"
    poll 120 "$target files published at B" reached_or_settled "$target"
  fi
  say "kill $k of $kills of the $side $point: $(published_count) files published at B"
  restart "$victim"
  if [ "$victim" = b ]; then
    poll 90 "end of $task_id's session at A" settled
    say "B started anew (pid $pid_b); A's task $task_id: $reply"
    # A completed before B went: nothing to offer again, and B must know its task complete.
    task_is completed && break
  else
    say "A started anew (pid $pid_a)"
  fi
  offer_again
  say "A offered $task_id again"
done

finish_and_check "$folder"
quit_both
say "seed $seed: $kills kills of the $side, transfer complete: passed"
