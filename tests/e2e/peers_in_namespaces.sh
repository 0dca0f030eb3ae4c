#!/usr/bin/env bash
# Two real host programs, each in a network namespace of its own joined by a veth pair, as users run them:
# they find each other, connect and authenticate; then B is stopped with SIGTERM, restarted, killed with
# SIGKILL, restarted, and the link goes down and up. A must live through every step (still running, answering
# /health) and the two must be connected again after each restart and after the link comes back. Connections
# are seen in the programs' logs ("Peer authenticated: <name> (<id>)", "Peer connection closed: ...").
#
# Usage: peers_in_namespaces.sh <marrobel program> default-route|no-default-route
#   default-route     each namespace routes everything through the veth pair, so the limited broadcast goes out;
#   no-default-route  only the veth's own subnet is routed, as on a network without a gateway.
# Exit status 77 (skipped) when network namespaces cannot be created here.
set -uo pipefail

program="$1"
mode="${2:-default-route}"
case "$mode" in
  default-route | no-default-route) ;;
  *)
    echo "usage: $0 <program> default-route|no-default-route" >&2
    exit 2
    ;;
esac
[ -x "$program" ] || {
  echo "FAIL: no program at $program"
  exit 1
}

# shellcheck source-path=SCRIPTDIR source=lib/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/namespaces.sh"

readonly address_a=10.231.0.1 address_b=10.231.0.2
# Unique per run, so that parallel runs do not collide; interface names stay within 15 characters.
tag="$$"
ns_a="mbe2e${tag}a"
ns_b="mbe2e${tag}b"
veth_a="mbea${tag}"
veth_b="mbeb${tag}"
# Seconds since the given time, with one decimal.
elapsed() {
  local ms=$(($(now) - $1))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}
work=$(mktemp -d)
started_at=$(now)
pid_a=""
pid_b=""
b_run=0

say() { echo "[$(elapsed "$started_at") s] $*"; }

print_logs() {
  for log in "$work"/a.log "$work"/b*.log; do
    [ -f "$log" ] || continue
    echo "----- $(basename "$log") -----"
    cat "$log"
  done
  echo "-----"
}

cleanup() {
  kill_and_reap "$pid_a" "$pid_b"
  netns_delete_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What each running program answers on /health (its "knownPeers" tells whether discovery found the other).
print_health() {
  local side ns pid
  for side in A B; do
    if [ $side = A ]; then ns="$ns_a" pid="$pid_a"; else ns="$ns_b" pid="$pid_b"; fi
    if [ -z "$pid" ] || ! running "$pid"; then continue; fi
    echo "/health of $side: $(timeout 5 nsenter --net="/run/netns/$ns" bash -c '
      exec 3<>/dev/tcp/127.0.0.1/8787 && printf "GET /health HTTP/1.0\r\n\r\n" >&3 && cat <&3' 2>&1 | tail -1)"
  done
}

fail() {
  say "FAIL: $*"
  print_health
  print_logs
  exit 1
}

# --- The network: two namespaces, a veth pair between them -------------------------------------------------
netns_pair "$ns_a" "$ns_b" "$veth_a" "$veth_b" "$address_a" "$address_b"

# A default route is removed with its link; it is put back whenever the link comes up again.
add_default_route() {
  [ "$mode" = default-route ] || return 0
  netns_default_route "$1" "$2" "$3"
}
add_default_route "$ns_a" "$veth_a" "$address_b"
add_default_route "$ns_b" "$veth_b" "$address_a"

# --- The programs ------------------------------------------------------------------------------------------
home_a="$work/home-a"
home_b="$work/home-b"
mkdir -p "$home_a" "$home_b"

# Starts the program in namespace $1 with state folder $2, writing stdout and stderr to $3; its pid is $!.
# nsenter enters the namespace and executes the program in its own place, so the pid is the program's, and
# it is a child of this shell, which can wait for it and learn how it ended.
start_program() {
  nsenter --net="/run/netns/$1" env MARROBEL_HOME="$2" QT_QPA_PLATFORM=offscreen MARROBEL_LOG=info \
    "$program" >"$3" 2>&1 </dev/null &
}

start_a() {
  start_program "$ns_a" "$home_a" "$work/a.log"
  pid_a=$!
}
start_b() {
  b_run=$((b_run + 1))
  start_program "$ns_b" "$home_b" "$work/b$b_run.log"
  pid_b=$!
}
b_log() { echo "$work/b$b_run.log"; }


# Waits for a child that is no longer running and sets `how` to the way it ended, as text. (Not in a
# command substitution: a subshell cannot wait for this shell's children.)
how=""
reap() {
  local status=0
  wait "$1" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ]; then
    how="killed by signal $((status - 128)) (SIG$(kill -l $((status - 128)) 2>/dev/null))"
  else
    how="exit status $status"
  fi
}

ended() { ! running "$1"; }

# While set, every wait also fails as soon as A is gone.
watch_a=1

# wait_until <seconds> <what> <command...>: polls every 0.1 s; fails the run with <what> when time runs out.
wait_until() {
  local limit="$1" what="$2"
  shift 2
  local deadline=$(($(now) + limit * 1000))
  until "$@"; do
    if [ "$watch_a" = 1 ] && ! running "$pid_a"; then
      reap "$pid_a"
      fail "A is gone ($how) while waiting for: $what"
    fi
    [ "$(now)" -lt "$deadline" ] || fail "no $what within $limit s"
    sleep 0.1
  done
}

# The instance identifier in a state folder's preferences (written whole, by rename), or nothing.
instance_id_of() {
  sed -n 's/.*"marrobel\.instance_id": *"\([^"]*\)".*/\1/p' "$1/preferences.json" 2>/dev/null | head -1
}
has_instance_id() { [ -n "$(instance_id_of "$1")" ]; }

# How many lines of one kind name the peer: count_events <log> <line start> <instance id>.
count_events() {
  local count
  count=$(grep -F -- "$2" "$1" 2>/dev/null | grep -cF -- "($3)")
  echo "${count:-0}"
}
authenticated_count() { count_events "$1" "Peer authenticated: " "$2"; }
closed_count() { count_events "$1" "Peer connection closed: " "$2"; }
# The code and reason of the newest close of the peer's connection in the log.
last_close() { grep -F -- "Peer connection closed: " "$1" | grep -F -- "($2)" | tail -1 | sed 's/.*, code /code /'; }
# More authentications than closes name the peer: one of its connections is still open. (A dialled connection
# that ends before its hello_ack also logs a close; in these runs every connection authenticates.)
connected_in() { [ "$(authenticated_count "$1" "$2")" -gt "$(closed_count "$1" "$2")" ]; }
more_than() { [ "$("$1" "$2" "$3")" -gt "$4" ]; }
# Network changes the program has handled (it connects again after each), by its log.
network_change_count() {
  local count
  count=$(grep -cF -- "Network changed: connecting again" "$1" 2>/dev/null)
  echo "${count:-0}"
}
more_than_in() { [ "$("$1" "$2")" -gt "$3" ]; }

# health <namespace> <address> <instance id>: the program at <address>:8787, asked from inside <namespace>,
# answers /health as itself. On failure the answer is in $work/health.err.
health() {
  local body
  # shellcheck disable=SC2016 # the inner shell expands $0
  body=$(timeout 5 nsenter --net="/run/netns/$1" bash -c '
    exec 3<>"/dev/tcp/$0/8787" || exit 1
    printf "GET /health HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" "$0" >&3
    cat <&3' "$2" 2>&1)
  echo "$body" >"$work/health.err"
  [[ "$body" == *'"ok":true'* && "$body" == *"\"instanceId\":\"$3\""* ]]
}
a_answers_health() { health "$ns_a" 127.0.0.1 "$id_a"; }

check_a_survives() {
  if ! running "$pid_a"; then
    reap "$pid_a"
    fail "A did not survive $1: $how"
  fi
  a_answers_health || fail "A does not answer /health after $1: $(cat "$work/health.err" 2>/dev/null)"
}

b_survives() {
  if ! running "$pid_b"; then
    reap "$pid_b"
    fail "B did not survive $1: $how"
  fi
}

# Both have an authenticated connection to the other that is newer than the counts given.
wait_connected() {
  local what="$1" a_before="$2" b_before="$3" from
  from=$(now)
  wait_until 20 "authenticated connection at A to B ($what)" more_than authenticated_count "$work/a.log" "$id_b" "$a_before"
  wait_until 20 "authenticated connection at B to A ($what)" more_than authenticated_count "$(b_log)" "$id_a" "$b_before"
  say "connected and authenticated $what after $(elapsed "$from") s"
}

# --- The run -----------------------------------------------------------------------------------------------
say "namespaces $ns_a ($address_a) and $ns_b ($address_b), $mode"
start_a
start_b
wait_until 15 "instance identifier of A" has_instance_id "$home_a"
wait_until 15 "instance identifier of B" has_instance_id "$home_b"
id_a=$(instance_id_of "$home_a")
id_b=$(instance_id_of "$home_b")
say "A is $id_a (pid $pid_a), B is $id_b (pid $pid_b)"
wait_connected "at first start" 0 0
check_a_survives "the first connection"

# 1. SIGTERM: B shuts down cleanly, its connections close, A notices.
closed_before=$(closed_count "$work/a.log" "$id_b")
kill -TERM "$pid_b"
step_from=$(now)
wait_until 15 "end of B after SIGTERM" ended "$pid_b"
reap "$pid_b"
[ "$how" = "exit status 0" ] || fail "B ended with $how after SIGTERM"
wait_until 15 "closed connection at A after B's SIGTERM" more_than closed_count "$work/a.log" "$id_b" "$closed_before"
say "B stopped with SIGTERM in $(elapsed "$step_from") s; A saw the connection close ($(last_close "$work/a.log" "$id_b"))"
check_a_survives "B's SIGTERM"

a_before=$(authenticated_count "$work/a.log" "$id_b")
start_b
wait_connected "after B's restart" "$a_before" 0
check_a_survives "B's restart"

# 2. SIGKILL: B's sockets are closed by the kernel, without close frames.
closed_before=$(closed_count "$work/a.log" "$id_b")
kill -KILL "$pid_b"
reap "$pid_b"
step_from=$(now)
wait_until 20 "closed connection at A after B's SIGKILL" more_than closed_count "$work/a.log" "$id_b" "$closed_before"
say "B killed ($how); A saw the connection close after $(elapsed "$step_from") s ($(last_close "$work/a.log" "$id_b"))"
check_a_survives "B's SIGKILL"

a_before=$(authenticated_count "$work/a.log" "$id_b")
start_b
wait_connected "after B's restart from SIGKILL" "$a_before" 0
check_a_survives "B's second restart"

# 3. The link goes down on A's side and comes back: A loses its routes, both see network changes. A short
# outage may leave the connection standing; either way the two must be connected once the link is back.
changes_before=$(network_change_count "$work/a.log")
ip -n "$ns_a" link set "$veth_a" down || fail "cannot take A's link down"
step_from=$(now)
wait_until 10 "network change handled by A after its link went down" \
  more_than_in network_change_count "$work/a.log" "$changes_before"
check_a_survives "its link going down"
b_survives "the link going down"
ip -n "$ns_a" link set "$veth_a" up || fail "cannot bring A's link up"
add_default_route "$ns_a" "$veth_a" "$address_b"
say "the link was down for $(elapsed "$step_from") s (until A had handled the change) and is up again"
wait_until 20 "connection at A to B after the link came back" connected_in "$work/a.log" "$id_b"
wait_until 20 "connection at B to A after the link came back" connected_in "$(b_log)" "$id_a"
wait_until 10 "answer of A at $address_a from B's namespace" health "$ns_b" "$address_a" "$id_a"
wait_until 10 "answer of B at $address_b from A's namespace" health "$ns_a" "$address_b" "$id_b"
say "connected after the link came back, $(elapsed "$step_from") s after it went down"
b_survives "the link coming back"
check_a_survives "the link coming back"

# Both end cleanly.
watch_a=0
kill -TERM "$pid_a" "$pid_b"
ends_cleanly() {
  wait_until 15 "end of $1 after SIGTERM" ended "$2"
  reap "$2"
  [ "$how" = "exit status 0" ] || fail "$1 ended with $how after the final SIGTERM"
}
ends_cleanly A "$pid_a"
ends_cleanly B "$pid_b"
pid_a=""
pid_b=""
say "peers in namespaces ($mode): passed"
