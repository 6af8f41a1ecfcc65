# Throwaway network hosts for interoperability tests (bash, source it).
#
# Every host is a set of private namespaces (network, mount, UTS, PID) held by
# an anchor process; all hosts of a run hang on one bridge that lives in a
# namespace of its own, so nothing ever touches the machine's interfaces and
# interface names inside the hosts can be fixed ("eth0"). Host N (in the order
# of creation, from 1) has 10.77.0.N/24 on eth0, a default route and its own
# host name, /run (a tmpfs) and /proc. When the test shell ends, however it
# ends (also SIGKILL), the anchors die and with them every process started in
# a host and every interface of the run.
#
#   source "$ORVANET_SOURCE_DIR/tests/lib/netns.sh"
#   netns_init                       # exit 77 without root; cleanup on exit
#   netns_host a; netns_host b       # hosts "a" (10.77.0.1) and "b" (10.77.0.2)
#   netns_exec a ip -br addr         # run in host a and wait; returns its status
#   netns_spawn b pub avahi-publish -s Studio _apple-midi._udp 5008
#                                    # background; output in "$(netns_log pub)"
#   netns_wait_log pub 'Established' 20   # wait (bounded) for a line in the log
#   netns_stop pub                   # TERM the process and wait for it
#   netns_avahi b                    # private system bus and avahi-daemon in b
#   netns_addr b                     # prints 10.77.0.2
#
# Names of background processes are unique within a run. $NETNS_DIR is the
# run's private temporary directory (removed at the end).

NETNS_SUBNET=10.77.0
NETNS_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NETNS_HOSTS=()
declare -A NETNS_ANCHOR=() NETNS_INDEX=() NETNS_PROC_HOST=() NETNS_PROC_OUTER=()
NETNS_SWITCH=
NETNS_DIR=

netns_fail() {
  echo "netns: $*" >&2
  exit 1
}

netns_init() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "netns: needs root to create network namespaces; skipped" >&2
    exit 77
  fi
  local tool
  for tool in ip unshare nsenter setpriv; do
    command -v "$tool" >/dev/null || { echo "netns: $tool missing; skipped" >&2; exit 77; }
  done
  NETNS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvanet-netns.XXXXXXXX")
  trap netns_teardown EXIT
  trap 'exit 1' INT TERM HUP
  netns_anchor_ for-switch
  NETNS_SWITCH=${NETNS_ANCHOR[for-switch]}
  netns_nsexec_ "$NETNS_SWITCH" sh -c \
    'ip link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip link set br0 up' ||
    netns_fail "bridge could not be made"
}

# Starts the anchor of a host: PID 1 of the host's PID namespace. It gets
# SIGKILL when this shell dies (setpriv), and unshare kills it when unshare
# itself is killed.
netns_anchor_() {
  local name=$1 ready=$NETNS_DIR/$1.anchor
  setpriv --pdeathsig KILL unshare --fork --pid --mount-proc --mount --uts --net \
    --kill-child=KILL sh "$NETNS_LIB/netns-anchor.sh" "$name" >"$ready" 2>&1 &
  NETNS_ANCHOR[$name]=$!
  local i
  for ((i = 0; i < 500; i++)); do
    grep -q '^ready$' "$ready" 2>/dev/null && return 0
    kill -0 "${NETNS_ANCHOR[$name]}" 2>/dev/null || break
    sleep 0.02
  done
  netns_fail "host $name could not be made: $(cat "$ready")"
}

netns_nsexec_() {
  local pid=$1
  shift
  nsenter -t "$pid" -m -u -n --pid=/proc/"$pid"/ns/pid_for_children -- "$@"
}

# netns_host NAME: a new host on the bridge, with the next address.
netns_host() {
  local name=$1
  [ -n "$NETNS_DIR" ] || netns_fail "netns_init first"
  [[ $name =~ ^[a-z][a-z0-9]{0,11}$ ]] || netns_fail "bad host name: $name"
  [ -z "${NETNS_ANCHOR[$name]:-}" ] || netns_fail "host $name exists"
  netns_anchor_ "$name"
  NETNS_HOSTS+=("$name")
  local n=${#NETNS_HOSTS[@]} pid=${NETNS_ANCHOR[$name]}
  NETNS_INDEX[$name]=$n
  nsenter -t "$NETNS_SWITCH" -n ip link add "p$n" type veth peer name eth0 netns "$pid" &&
    nsenter -t "$NETNS_SWITCH" -n ip link set "p$n" master br0 up &&
    nsenter -t "$pid" -n ip addr add "$NETNS_SUBNET.$n/24" dev eth0 &&
    nsenter -t "$pid" -n ip link set eth0 up &&
    nsenter -t "$pid" -n ip route add default dev eth0 ||
    netns_fail "host $name could not be wired"
}

netns_addr() { echo "$NETNS_SUBNET.${NETNS_INDEX[$1]:?unknown host $1}"; }

# netns_exec HOST CMD...: runs CMD in the host and returns its status.
netns_exec() {
  local host=$1
  shift
  netns_nsexec_ "${NETNS_ANCHOR[$host]:?unknown host $host}" "$@"
}

netns_log() { echo "$NETNS_DIR/$1.log"; }

# netns_spawn HOST NAME CMD...: starts CMD in the host in the background.
netns_spawn() {
  local host=$1 name=$2
  shift 2
  [ -z "${NETNS_PROC_HOST[$name]:-}" ] || netns_fail "process $name exists"
  netns_nsexec_ "${NETNS_ANCHOR[$host]:?unknown host $host}" \
    sh -c 'echo $$ >"$0"; exec "$@"' "$NETNS_DIR/$name.pid" "$@" >"$NETNS_DIR/$name.log" 2>&1 &
  NETNS_PROC_OUTER[$name]=$!
  NETNS_PROC_HOST[$name]=$host
  local i
  for ((i = 0; i < 500; i++)); do
    [ -s "$NETNS_DIR/$name.pid" ] && return 0
    kill -0 "${NETNS_PROC_OUTER[$name]}" 2>/dev/null || return 0
    sleep 0.02
  done
}

# netns_wait_log NAME REGEX [SECONDS]: waits until the process's output has a
# line matching REGEX (extended); fails when the time runs out or the process
# ends without it.
netns_wait_log() {
  local name=$1 re=$2 secs=${3:-20} log="$NETNS_DIR/$1.log" i
  for ((i = 0; i < secs * 20; i++)); do
    grep -Eq -- "$re" "$log" 2>/dev/null && return 0
    if ! kill -0 "${NETNS_PROC_OUTER[$name]:?unknown process $name}" 2>/dev/null; then
      grep -Eq -- "$re" "$log" 2>/dev/null && return 0
      echo "netns: $name ended without /$re/:" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "netns: no /$re/ from $name within ${secs}s:" >&2
  cat "$log" >&2
  return 1
}

# netns_stop NAME [SIGNAL]: signals the process (TERM) and waits for it.
netns_stop() {
  local name=$1 sig=${2:-TERM} inner outer=${NETNS_PROC_OUTER[$1]:?unknown process $1}
  inner=$(cat "$NETNS_DIR/$name.pid" 2>/dev/null) || true
  [ -z "$inner" ] || netns_exec "${NETNS_PROC_HOST[$name]}" kill -s "$sig" "$inner" 2>/dev/null || true
  wait "$outer" 2>/dev/null || true
}

# netns_avahi HOST: a private system bus and avahi-daemon (host name = the
# host's name, eth0 only), ready when this returns.
netns_avahi() {
  local host=$1
  netns_spawn "$host" "$host-dbus" dbus-daemon --system --nofork --nopidfile --print-address
  netns_wait_log "$host-dbus" '^unix:' 10 || netns_fail "no system bus in $host"
  netns_spawn "$host" "$host-avahi" avahi-daemon --no-drop-root --no-chroot --no-rlimits \
    --no-proc-title -f "$NETNS_LIB/avahi-daemon.conf"
  netns_wait_log "$host-avahi" 'Server startup complete' 20 || netns_fail "no avahi-daemon in $host"
}

netns_teardown() {
  local status=$? name pid
  set +e
  trap - EXIT INT TERM HUP
  for name in "${!NETNS_PROC_OUTER[@]}"; do
    kill -KILL "${NETNS_PROC_OUTER[$name]}" 2>/dev/null
  done
  for name in "${!NETNS_ANCHOR[@]}"; do
    pid=${NETNS_ANCHOR[$name]}
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for name in "${!NETNS_PROC_OUTER[@]}"; do
    wait "${NETNS_PROC_OUTER[$name]}" 2>/dev/null
  done
  [ -n "$NETNS_DIR" ] && rm -rf "$NETNS_DIR"
  exit "$status"
}
