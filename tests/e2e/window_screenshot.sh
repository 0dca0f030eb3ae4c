#!/usr/bin/env bash
# The window's Transfers view from the program's own start-up, offscreen, in English and in Chinese: each run
# starts on a fresh state folder, stores sample tasks, draws the view with its cards and saves a picture.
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

for lang in en_US.UTF-8 zh_CN.UTF-8; do
  short=${lang%%_*}
  home="$work/home-$short"
  mkdir -p "$home"
  MARROBEL_HOME="$home" LANG="$lang" LANGUAGE= LC_ALL= "$tool" "$out/transfers-$short.png" >"$work/$short.log" 2>&1 ||
    { cat "$work/$short.log"; echo "FAIL: $lang"; exit 1; }
  size=$(stat -c %s "$out/transfers-$short.png")
  [ "$size" -gt 10000 ] || { echo "FAIL: $lang picture is only $size bytes"; exit 1; }
  [ -f "$home/marrobel.sqlite" ] || { echo "FAIL: $lang start-up made no database"; exit 1; }
done
echo "window screenshots: 2 passed, 0 failed"
