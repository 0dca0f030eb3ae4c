# shellcheck shell=bash
# Sourced by the end-to-end scripts: two network namespaces joined by a veth pair, and what goes with them.
#
# The sourcing script defines fail <message> (ends the run with its logs) and may call netns_delete_all from
# its exit trap. Network namespaces need root; where they cannot be made, the run is skipped with status 77.

readonly netns_skip_status=77
# Every namespace made so far, for netns_delete_all.
netns_made=()

# Milliseconds since boot, in steps of 10 ms. Not the wall clock: that one can jump (set anew when a paused
# virtual machine resumes, for one), and every wait measured on it would end at once.
now() {
  local up _
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 10#${up#*.} * 10))
}

# Whether the process runs (a child that died stays a zombie until it is waited for: that does not count).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# kill_and_reap <pid>...: ends each child of this shell that still runs (SIGKILL) and waits for it.
kill_and_reap() {
  local pid
  for pid in "$@"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
}

# netns_link_running <namespace> <device>: the kernel reports the link as running (operational state UP).
# It does so a little after `ip link set up`, once the carrier change has been processed; programs that
# only take running interfaces (the ICE agent does) must not start before.
netns_link_running() {
  ip -n "$1" -o link show dev "$2" 2>/dev/null | grep -q ' state UP '
}

# netns_wait_running <namespace> <device>: waits up to 10 s for netns_link_running; fails the run otherwise.
netns_wait_running() {
  local deadline=$(($(now) + 10000))
  until netns_link_running "$1" "$2"; do
    [ "$(now)" -lt "$deadline" ] || fail "the link $2 in $1 is not running 10 s after it was brought up"
    sleep 0.02
  done
}

# netns_default_route <namespace> <device> <gateway>: routes everything through the device. A default route
# is removed with its link; call again whenever the link comes up again.
netns_default_route() {
  ip -n "$1" route replace default via "$3" dev "$2" onlink || fail "default route in $1"
}

# netns_pair <namespace a> <namespace b> <veth a> <veth b> <address a> <address b>: both namespaces with their
# loopback up, joined by a veth pair whose ends have the addresses (in a /24) and are running. Skips the run
# when the first namespace cannot be made.
netns_pair() {
  # Names of their own: the sourcing scripts hold theirs in read-only variables.
  local ns1="$1" ns2="$2" dev1="$3" dev2="$4" ip1="$5" ip2="$6" error
  if ! error=$(ip netns add "$ns1" 2>&1); then
    echo "SKIP: cannot create network namespaces here: $error"
    exit $netns_skip_status
  fi
  netns_made+=("$ns1")
  ip netns add "$ns2" || fail "ip netns add $ns2"
  netns_made+=("$ns2")
  ip link add "$dev1" netns "$ns1" type veth peer name "$dev2" netns "$ns2" || fail "cannot create a veth pair"
  ip -n "$ns1" addr add "$ip1/24" dev "$dev1" || fail "address of $ns1"
  ip -n "$ns2" addr add "$ip2/24" dev "$dev2" || fail "address of $ns2"
  { ip -n "$ns1" link set lo up && ip -n "$ns1" link set "$dev1" up; } || fail "cannot bring up the links of $ns1"
  { ip -n "$ns2" link set lo up && ip -n "$ns2" link set "$dev2" up; } || fail "cannot bring up the links of $ns2"
  netns_wait_running "$ns1" "$dev1"
  netns_wait_running "$ns2" "$dev2"
}

# Deletes every namespace netns_pair made (their veth ends go with them).
netns_delete_all() {
  local ns
  for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null; done
  netns_made=()
}
