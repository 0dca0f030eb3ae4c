# Sourced by the end-to-end scripts that run two headless peers, A and B, each in a network namespace of its
# own joined by a veth pair, and talk to them line by line. The script sets, before sourcing: `peer` (the
# headless peer program), `address_a`, `address_b`, `id_a`, `id_b`, `ns_prefix` and `veth_prefix` (at most 4
# characters, so that interface names stay within 15). It gets: the running peers (`pid_a`, `pid_b`, their
# work folder `work`), `say`, `fail`, `ask` (answer in `reply`), `text_of`, `has`, `poll` and `lists_peer`,
# clean-up at exit, and both peers seeing each other. Setting `peer_homes` gives each peer a MARROBEL_HOME.
# shellcheck shell=bash disable=SC2154
# shellcheck source-path=SCRIPTDIR source=namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/namespaces.sh"

# Unique per run, so that parallel runs do not collide; interface names stay within 15 characters.
tag="$$"
ns_a="${ns_prefix}${tag}a"
ns_b="${ns_prefix}${tag}b"
veth_a="${veth_prefix}a${tag}"
veth_b="${veth_prefix}b${tag}"
work=$(mktemp -d)
started_at=$(now)
pid_a=""
pid_b=""

say() {
  local ms=$(($(now) - started_at))
  printf '[%d.%d s] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*"
}

print_logs() {
  local side file
  for side in a b; do
    for file in "$work/$side.out" "$work/$side.log"; do
      [ -f "$file" ] || continue
      echo "----- $(basename "$file") -----"
      cat "$file"
    done
  done
  echo "-----"
}

cleanup() {
  exec 3>&- 4>&- 2>/dev/null
  kill_and_reap "$pid_a" "$pid_b"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A peer that died must fail the run with the logs, not end this shell when a command goes to its FIFO.
trap '' PIPE

fail() {
  say "FAIL: $*"
  print_logs
  exit 1
}

# --- The network: two namespaces, a veth pair between them -------------------------------------------------
netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"
netns_default_route "$ns_a" "$veth_a" "$address_b"
netns_default_route "$ns_b" "$veth_b" "$address_a"

# --- The peers ---------------------------------------------------------------------------------------------
# Each reads its commands from a FIFO that this shell holds open (A on descriptor 3, B on 4); its answers
# ("@@ <json>" lines) go to <side>.out, everything else it writes to <side>.log.
# With `peer_homes` set, each peer keeps what it stores in a home of its own (MARROBEL_HOME), so that it finds
# it again when started anew.
start_peer() {
  local side="$1" ns="$2" id="$3" home=()
  [ -n "${peer_homes:-}" ] && home=("MARROBEL_HOME=$work/home-$side")
  rm -f "$work/$side.in"
  mkfifo "$work/$side.in" || fail "mkfifo"
  nsenter --net="/run/netns/$ns" env MARROBEL_LOG=info TMPDIR="$work" "${home[@]}" "$peer" "$id" \
    <"$work/$side.in" >"$work/$side.out" 2>"$work/$side.log" &
}
start_peer a "$ns_a" "$id_a"
pid_a=$!
exec 3>"$work/a.in"
start_peer b "$ns_b" "$id_b"
pid_b=$!
exec 4>"$work/b.in"
say "namespaces $ns_a ($address_a) and $ns_b ($address_b); A is pid $pid_a, B is pid $pid_b"


answer_count() {
  local count
  count=$(grep -c '^@@ ' "$work/$1.out" 2>/dev/null)
  echo "${count:-0}"
}

# ask <a|b> <command>: sends the command and sets `reply` to its answer (the JSON), waiting at most 10 s.
reply=""
ask() {
  local side="$1" command="$2" before deadline pid
  if [ "$side" = a ]; then pid="$pid_a"; else pid="$pid_b"; fi
  before=$(answer_count "$side")
  if [ "$side" = a ]; then echo "$command" >&3; else echo "$command" >&4; fi
  deadline=$(($(now) + 10000))
  until [ "$(answer_count "$side")" -gt "$before" ]; do
    # A peer that answers and then ends (quit) may be gone by the time it is looked at: only a peer that is
    # gone without its answer fails.
    running "$pid" || [ "$(answer_count "$side")" -gt "$before" ] || fail "peer $side is gone while answering '$command'"
    [ "$(now)" -lt "$deadline" ] || fail "no answer of $side to '$command' within 10 s"
    sleep 0.05
  done
  reply=$(grep '^@@ ' "$work/$side.out" | sed -n "$((before + 1))p" | cut -c4-)
}

# text_of <json> <key>: the string value of the first occurrence of a key in the answer, or nothing (the
# answers are compact JSON of the peer's own making).
text_of() { grep -o "\"$2\":\"[^\"]*\"" <<<"$1" | head -n 1 | cut -d '"' -f 4; }
# has <json> <text>: the answer holds the text exactly.
has() { [[ "$1" == *"$2"* ]]; }

# poll <seconds> <what> <command...>: runs the command every 0.1 s until it succeeds; fails the run with
# <what> when time runs out.
poll() {
  local limit="$1" what="$2"
  shift 2
  local deadline=$(($(now) + limit * 1000))
  until "$@"; do
    [ "$(now)" -lt "$deadline" ] || fail "no $what within $limit s (last answer: $reply)"
    sleep 0.1
  done
}

lists_peer() {
  ask "$1" receivers
  has "$reply" "\"$2\""
}
poll 20 "discovery of B by A" lists_peer a "$id_b"
poll 20 "discovery of A by B" lists_peer b "$id_a"
say "A and B see each other"
