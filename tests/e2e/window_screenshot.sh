#!/usr/bin/env bash
# The window from the program's own start-up and wiring, offscreen, in English and in Chinese: each run starts
# on a fresh state folder, stores sample tasks, and saves pictures of the empty and the filled Send view, the
# Transfers view with its cards, the Settings view and the delete question; then the window closes while a
# dropped folder of 20,000 files is still walked, and the program must end cleanly.
# Pictures go to $MARROBEL_SCREENSHOT_DIR when set (kept), else to a temporary folder.
set -euo pipefail
tool="$1"

if [ -z "${MARROBEL_IN_PRIVATE_NETWORK:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP: cannot make a private network namespace (unshare -rn)"
    exit 77
  fi
  MARROBEL_IN_PRIVATE_NETWORK=1 exec unshare -rn bash "$0" "$@"
fi
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="${MARROBEL_SCREENSHOT_DIR:-$work/pictures}"
mkdir -p "$out"

# A folder large enough that its walk is still running when the window closes after the pictures.
tree="$work/tree"
for d in $(seq 0 19); do
  mkdir -p "$tree/d$d"
  (cd "$tree/d$d" && touch $(seq -f "f%g" 0 999))
done

for lang in en_US.UTF-8 zh_CN.UTF-8; do
  short=${lang%%_*}
  home="$work/home-$short"
  mkdir -p "$home"
  MARROBEL_HOME="$home" LANG="$lang" LANGUAGE= LC_ALL= SAMPLES="$work/samples" WALK_TREE="$tree" "$tool" "$out" "$short" \
    >"$work/$short.log" 2>&1 || { cat "$work/$short.log"; echo "FAIL: $lang"; exit 1; }
  for name in send-empty send-filled transfers settings delete-dialog; do
    size=$(stat -c %s "$out/$name-$short.png")
    [ "$size" -gt 5000 ] || { echo "FAIL: $lang $name picture is only $size bytes"; exit 1; }
  done
  grep -q "closing the window while a folder is walked" "$work/$short.log" ||
    { cat "$work/$short.log"; echo "FAIL: $lang closed before a folder walk ran"; exit 1; }
  [ -f "$home/marrobel.sqlite" ] || { echo "FAIL: $lang start-up made no database"; exit 1; }
done
echo "window screenshots: 2 languages × 5 pictures passed, 0 failed"
