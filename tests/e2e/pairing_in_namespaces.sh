#!/usr/bin/env bash
# Trust pairing through the window: B, a headless peer, asks A, the program's start-up with its window
# offscreen, to trust it; each runs in a network namespace of its own joined by a veth pair. A's pairing
# dialog must open and show the code B shows; the keyboard answers it.
#   trust:  the box ticked, a folder chosen, "Trust device": B receives A's grant naming that folder, and A's
#           stored preferences list B, with its keys, as a device it takes transfers from into that folder.
#   reject: a second program, on a home of its own, presses "Reject": B receives the refusal, and that
#           program trusts nobody.
#
# Usage: pairing_in_namespaces.sh <marrobel_headless_peer> <marrobel_pairing_window>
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
python=/usr/bin/python3

readonly address_a=10.245.0.1 address_b=10.245.0.2 id_b=e2e-pairing-b
tag="$$"
ns_a="mbld${tag}p"
ns_b="mbld${tag}q"
veth_a="mbldp${tag}"
veth_b="mbldq${tag}"
work=$(mktemp -d)
started_at=$(now)
pid_a=""
pid_b=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}
cleanup() {
  exec 4>&- 2>/dev/null
  kill_and_reap "$pid_a" "$pid_b"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap '' PIPE
fail() {
  say "FAIL: $*"
  for file in "$work"/a*.out "$work"/a*.log "$work/b.out" "$work/b.log"; do
    [ -f "$file" ] || continue
    echo "----- $(basename "$file") -----"
    tail -n 60 "$file"
  done
  exit 1
}

netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"
netns_default_route "$ns_a" "$veth_a" "$address_b"
netns_default_route "$ns_b" "$veth_b" "$address_a"

# B reads its commands from a FIFO held open on descriptor 4; its answers are "@@ <json>" lines in b.out.
mkfifo "$work/b.in" || fail "mkfifo"
nsenter --net="/run/netns/$ns_b" env MARROBEL_LOG=info TMPDIR="$work" "$peer" "$id_b" \
  <"$work/b.in" >"$work/b.out" 2>"$work/b.log" &
pid_b=$!
exec 4>"$work/b.in"

reply=""
ask() {
  local before deadline
  before=$(grep -c '^@@ ' "$work/b.out" 2>/dev/null)
  echo "$1" >&4
  deadline=$(($(now) + 10000))
  until [ "$(grep -c '^@@ ' "$work/b.out" 2>/dev/null)" -gt "${before:-0}" ]; do
    # B may answer "quit" and end before it is looked at: only a B gone without its answer fails.
    running "$pid_b" || [ "$(grep -c '^@@ ' "$work/b.out" 2>/dev/null)" -gt "${before:-0}" ] ||
      fail "B is gone while answering '$1'"
    [ "$(now)" -lt "$deadline" ] || fail "no answer of B to '$1' within 10 s"
    sleep 0.05
  done
  reply=$(grep '^@@ ' "$work/b.out" | sed -n "$((${before:-0} + 1))p" | cut -c4-)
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

# pair_with <case> <answer>: starts the window tool as a on a home of its own, B asks it for trust, and the
# tool answers. Sets `id_a`, `home_a` and `code_b` (the code B shows).
id_a=""
home_a=""
code_b=""
pair_with() {
  local name="$1" answer="$2"
  home_a="$work/home-$name"
  mkdir -p "$home_a" "$work/inbox-$name"
  nsenter --net="/run/netns/$ns_a" env QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info LANG=en_US.UTF-8 \
    MARROBEL_HOME="$home_a" ANSWER="$answer" TRUST_FOLDER="$work/inbox-$name" QUIT_FILE="$work/$name.quit" \
    TMPDIR="$work" "$window_tool" 60 >"$work/a-$name.out" 2>"$work/a-$name.log" &
  pid_a=$!
  a_said() { grep -q "^$1" "$work/a-$name.out" 2>/dev/null; }
  poll 60 "network side of A ($name)" a_said "instance "
  id_a=$(sed -n 's/^instance //p' "$work/a-$name.out" | head -n 1)
  lists_a() {
    ask receivers
    [[ "$reply" == *"\"$id_a\""* ]]
  }
  poll 30 "discovery of A ($id_a) by B" lists_a
  connected_a() {
    ask "connected $id_a"
    [ "$reply" = '{"connected":true}' ]
  }
  poll 30 "authenticated connection from B to A" connected_a
  ask "pair $id_a"
  [[ "$reply" == *'"sent":true'* ]] || fail "B's pairing request did not go out: $reply"
  code_b=$(grep -o '"code":"[^"]*"' <<<"$reply" | cut -d '"' -f 4)
  [ -n "$code_b" ] || fail "B shows no pairing code: $reply"
  poll 30 "pairing dialog at A ($name)" a_said "code "
  say "A ($name) shows: $(sed -n 's/^dialog //p' "$work/a-$name.out"); code $(sed -n 's/^code //p' "$work/a-$name.out")"
  grep -qxF "code $code_b" "$work/a-$name.out" || fail "A shows another code than B's '$code_b'"
  grep -q "^dialog .*$id_b" "$work/a-$name.out" || fail "A's dialog does not name B"
  poll 30 "A's dialog to close with its answer ($name)" a_said "closed"
  poll 30 "A's trust check ($name)" a_said "trusted "
}
# answers_from <instance>: B's answers to its pairing requests from that instance.
answers_from() {
  ask pairing
  "$python" - "$reply" "$1" <<'PY'
import json, sys
answers = json.loads(sys.argv[1])["answers"]
print(json.dumps([a for a in answers if a["from"] == sys.argv[2]]))
PY
}
finish_a() {
  touch "$work/$1.quit"
  local status=0
  wait "$pid_a" || status=$?
  pid_a=""
  [ "$status" = 0 ] || fail "A ($1) ended with status $status: $(tail -n 5 "$work/a-$1.log")"
}
# trusted_in <home>: A's stored trusted devices, as "<instance> <acceptIncoming> <device key> <folder paths>".
trusted_in() {
  "$python" - "$1/preferences.json" <<'PY'
import json, sys
stored = json.load(open(sys.argv[1])).get("marrobel.trusted_devices.v1")
for device in json.loads(stored) if stored else []:
    paths = ",".join(folder["path"] for folder in device.get("localFolders", []))
    print(device["instanceId"], str(device.get("acceptIncoming")).lower(), device["deviceKey"], paths)
PY
}

# --- Trusted through the dialog.
pair_with trusted trust
grep -qx "trusted yes" "$work/a-trusted.out" || fail "A does not trust B after 'Trust device'"
grep -qxF "folder $work/inbox-trusted" "$work/a-trusted.out" || fail "A's dialog shows another folder"
granted() {
  answers=$(answers_from "$id_a")
  [[ "$answers" == *'"answer": "granted"'* ]]
}
poll 20 "grant of A at B" granted
"$python" - "$answers" "$(basename "$work/inbox-trusted")" <<'PY' || fail "A's grant is not as expected: $answers"
import json, sys
answers = json.loads(sys.argv[1])
# The dialog's grant, and the same again from A's replay of its grants until B acknowledges them.
assert answers and all(a["answer"] == "granted" for a in answers), answers
for answer in answers:
    folders = answer["folders"]
    assert [f["name"] for f in folders] == [sys.argv[2]], folders
    assert all("path" not in f for f in folders), folders
PY
say "B got A's grant: $answers"
finish_a trusted
# B's device key, from the record B gives of itself.
ask "trusted $work"
key_b=$(grep -o '"deviceKey":"[^"]*"' <<<"$reply" | cut -d '"' -f 4)
stored=$(trusted_in "$home_a")
[ "$stored" = "$id_b true $key_b $work/inbox-trusted" ] ||
  fail "A's preferences do not list B as trusted into its folder: '$stored'"
grep -q "notice .*can now send automatically" "$work/a-trusted.out" || fail "A gave no notice of the trust"
say "A lists B among its trusted devices: $stored"

# --- Rejected through the dialog, by another program on a fresh home.
pair_with rejected reject
grep -qx "trusted no" "$work/a-rejected.out" || fail "A trusts B after 'Reject'"
rejected() {
  answers=$(answers_from "$id_a")
  [[ "$answers" == *'"answer": "rejected"'* ]]
}
poll 20 "refusal of A at B" rejected
[ "$answers" = '[{"answer": "rejected", "from": "'"$id_a"'"}]' ] || fail "B got more than the refusal: $answers"
finish_a rejected
stored=$(trusted_in "$home_a")
[ -z "$stored" ] || fail "A stored a trusted device after 'Reject': '$stored'"
grep -q "notice Trust request from .* rejected" "$work/a-rejected.out" || fail "A gave no notice of the refusal"
say "B got A's refusal; A trusts nobody"

ask quit
wait "$pid_b" || fail "B ended with status $?"
pid_b=""
say "pairing through the window between peers in namespaces: passed"
