#!/usr/bin/env bash
# The long data sets between two real processes, each in a network namespace of its own joined by a veth pair:
# A sends one of them to B with the program's sending service, B takes it with its receiving service and the
# user's acceptance. Each run ends with the task completed on both sides, every file B published holding the
# SHA-256 of the file A sent, no file published twice and no part file left; it prints the time from the
# offer to the completion and the rate.
#
# Usage: data_sets_in_namespaces.sh <marrobel_headless_peer> <direct_tcp|data_channel> <data set>
#   one_large:   one file of 1 GiB
#   many_small:  10,000 files of 4 KiB in 100 folders
#   many_medium: 1,000 files of 1 MiB
#   MARROBEL_DATA_SET_SCALE=<n> divides the sizes (the file size for one_large, the file count otherwise), for
#   a quicker look.
# Runs only with MARROBEL_E2E_LONG=1; exit status 77 (skipped) without it, or when network namespaces cannot
# be created here.
set -uo pipefail

peer="${1:-}"
mode="${2:-}"
data_set="${3:-}"
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi
case "$mode" in
  direct_tcp | data_channel) ;;
  *)
    echo "FAIL: unknown mode '$mode'"
    exit 1
    ;;
esac
scale="${MARROBEL_DATA_SET_SCALE:-1}"
case "$data_set" in
  one_large) readonly large_mib=$((1024 / scale)) files=0 file_kib=0 folders=0 limit_s=1800 ;;
  many_small) readonly large_mib=0 files=$((10000 / scale)) file_kib=4 folders=100 limit_s=1800 ;;
  many_medium) readonly large_mib=0 files=$((1000 / scale)) file_kib=1024 folders=10 limit_s=1800 ;;
  *)
    echo "FAIL: unknown data set '$data_set' (one_large, many_small or many_medium)"
    exit 1
    ;;
esac
if [ "${MARROBEL_E2E_LONG:-}" != 1 ]; then
  echo "SKIP: a long case (set MARROBEL_E2E_LONG=1 to run it)"
  exit 77
fi
readonly address_a=10.244.0.1 address_b=10.244.0.2 ns_prefix=mbks veth_prefix=mbks
readonly id_a="e2e-ds-a-$mode-$data_set" id_b="e2e-ds-b-$mode-$data_set"
# The peers keep their folders in homes below the work folder, which goes at the end: a peer that deletes
# 10,000 received files on "quit" would be slower to answer it than the 10 s the script waits.
peer_homes=1
# shellcheck source-path=SCRIPTDIR source=lib/two_peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/two_peers.sh"
# shellcheck source-path=SCRIPTDIR source=lib/transfer_steps.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/transfer_steps.sh"

# --- The folder A sends ---------------------------------------------------------------------------------------
folder="$work/outbox/Data set $data_set 数据"
mkdir -p "$folder"
if [ "$large_mib" -gt 0 ]; then
  head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$folder/large 大文件.bin"
else
  # The files of one folder are cut from one random block (cheaper than reading /dev/urandom per file).
  per_folder=$((files / folders))
  for ((f = 0; f < folders; f++)); do
    sub="$folder/folder $f 文件夹"
    mkdir -p "$sub"
    head -c $((per_folder * file_kib * 1024)) /dev/urandom |
      split -b $((file_kib * 1024)) -a 4 -d --additional-suffix=" 件.dat" - "$sub/file " ||
      fail "cannot write the files"
  done
fi
bytes=$(du -sb "$folder" | cut -f1)
say "A sends $(find "$folder" -type f | wc -l) files, $bytes bytes, over $mode"

start_receiving
send_folder "$folder"
finish_and_check "$folder" "$limit_s"
rate=$(awk -v b="$bytes" -v ms="$completed_ms" 'BEGIN { printf "%.1f", b / 1048576 / (ms / 1000) }')
say "RESULT $data_set over $mode: $file_count files, $bytes bytes in $completed_ms ms from the offer to the completion ($rate MiB/s)"
quit_both
say "$data_set over $mode between peers in namespaces: passed"
