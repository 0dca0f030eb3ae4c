# Sourced by the end-to-end scripts that run the real program, A, beside a headless peer, B, each in a network
# namespace of its own joined by a veth pair with default routes. The script sets, before sourcing:
# `program` and `peer` (checked here), `address_a`, `address_b`, `id_b` and `ns_prefix` (at most 4
# characters, so that interface names stay within 15); optionally `peer_env` (an array of NAME=value for B,
# after MARROBEL_LOG=info), `peer_args` (an array of arguments after B's id) and `answer_seconds` (how long
# `ask` waits, 10). It gets: `python`, the namespaces `ns_a` and `ns_b`, the work folder `work` with
# `home-a` and `inbox-a` in it, B running (`pid_b`, listed in `pids`, which clean-up kills at exit with
# every other pid the script adds), `say`, `fail`, `ask` (answer in `reply`), `has`, `text_of`, `field` and
# `trust_b_with`.
# shellcheck shell=bash disable=SC2154,SC2034
[ -n "${peer_env+x}" ] || peer_env=()
[ -n "${peer_args+x}" ] || peer_args=()
if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "FAIL: no program at '$program'"
  exit 1
fi
if [ -z "$peer" ] || [ ! -x "$peer" ]; then
  echo "FAIL: no headless peer at '$peer'"
  exit 1
fi
# shellcheck source-path=SCRIPTDIR source=namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/namespaces.sh"
python=/usr/bin/python3

# Unique per run, so that parallel runs do not collide.
tag="$$"
ns_a="${ns_prefix}${tag}a"
ns_b="${ns_prefix}${tag}b"
veth_a="${ns_prefix}a${tag}"
veth_b="${ns_prefix}b${tag}"
work=$(mktemp -d)
started_at=$(now)
pids=()
pid_a=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}
cleanup() {
  exec 4>&- 2>/dev/null
  kill_and_reap "${pids[@]}"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A peer that died must fail the run with the logs, not end this shell when a command goes to its FIFO.
trap '' PIPE
fail() {
  say "FAIL: $*"
  for log in "$work"/*.log "$work"/b.out; do
    [ -f "$log" ] || continue
    echo "----- $(basename "$log") (last 60 lines) -----"
    tail -60 "$log"
  done
  exit 1
}

netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"
netns_default_route "$ns_a" "$veth_a" "$address_b"
netns_default_route "$ns_b" "$veth_b" "$address_a"

mkdir -p "$work/home-a" "$work/inbox-a"

# --- B: the headless peer, read line by line from a FIFO this shell holds open on descriptor 4; its answers
# ("@@ <json>" lines) go to b.out, everything else it writes to b.log.
mkfifo "$work/b.in" || fail "mkfifo"
nsenter --net="/run/netns/$ns_b" env MARROBEL_LOG=info "${peer_env[@]}" TMPDIR="$work" \
  "$peer" "$id_b" "${peer_args[@]}" <"$work/b.in" >"$work/b.out" 2>"$work/b.log" &
pid_b=$!
pids+=("$pid_b")
exec 4>"$work/b.in"

answer_count() {
  local count
  count=$(grep -c '^@@ ' "$work/b.out" 2>/dev/null)
  echo "${count:-0}"
}
# ask <command>: sends the command to B and sets `reply` to its answer (the JSON), waiting at most
# `answer_seconds`.
reply=""
ask() {
  local before deadline wait_s="${answer_seconds:-10}"
  before=$(answer_count)
  echo "$1" >&4
  deadline=$(($(now) + wait_s * 1000))
  until [ "$(answer_count)" -gt "$before" ]; do
    # A peer that answers and then ends (quit) may be gone by the time it is looked at: only a peer that is
    # gone without its answer fails.
    running "$pid_b" || [ "$(answer_count)" -gt "$before" ] || fail "B is gone while answering '$1'"
    [ "$(now)" -lt "$deadline" ] || fail "no answer of B to '$1' within $wait_s s"
    sleep 0.05
  done
  reply=$(grep '^@@ ' "$work/b.out" | sed -n "$((before + 1))p" | cut -c4-)
}
has() { [[ "$1" == *"$2"* ]]; }
text_of() { grep -o "\"$2\":\"[^\"]*\"" <<<"$1" | head -n 1 | cut -d '"' -f 4; }
# field <json> <key>: the value of a top-level key, as text.
field() { "$python" -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else (json.dumps(v) if isinstance(v,(bool,dict,list)) else v))' "$1" "$2"; }

# trust_b_with <folder>: A (not started yet) trusts B with that folder, stored in A's preferences exactly as
# pairing stores it: B's transfers go there without a prompt.
trust_b_with() {
  ask "trusted $1"
  has "$reply" '"trustedDevice":{' || fail "B gave no trusted-device record: $reply"
  "$python" - "$work/home-a/preferences.json" "$reply" <<'PY' || fail "cannot write A's preferences"
import json, sys
record = json.loads(sys.argv[2])["trustedDevice"]
with open(sys.argv[1], "w") as out:
    json.dump({"marrobel.trusted_devices.v1": json.dumps([record])}, out)
PY
}
