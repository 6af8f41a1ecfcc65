#!/usr/bin/env bash
# bench/system/many_sessions.sh ORVANETSVC ORVANETCTL [SESSIONS]: a service
# started with SESSIONS (default 300) enabled sessions in a network namespace
# of its own (a veth pair carries the multicast; NOMULTICAST=1: none), the
# built-in DNS-SD responder; MDNS_PEER=path counts the services a browser sees. Reports
# the time from start until the first answered `status`, the service's
# threads and open files then, and again once every session is announced.
# Needs root (for the namespace). A benchmark, not a test.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  exec unshare -n "$0" --inside "$@"
fi
shift
svc=$1 ctl=$2 n=${3:-300}
ip link set lo up
if [ -z "${NOMULTICAST:-}" ]; then
  ip link add v0 type veth peer name v1
  ip addr add 10.9.0.1/24 dev v0
  ip link set v0 up
  ip link set v1 up
fi
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
mkdir "$dir/state"
{
  echo '[Software\Kervalis\Orvanet\Sessions]'
  for ((i = 0; i < n; i++)); do
    printf '[Software\\Kervalis\\Orvanet\\Sessions\\S%d]\n"Port"=dword:%08x\n"Enabled"=dword:00000001\n' \
      "$i" $((20000 + 2 * i))
  done
} > "$dir/state/orvanet.conf"
export ORVANET_PIPE=ovbench-many-$$ ORVANET_DNSSD_LIBRARY=/nonexistent/libdns_sd.so.1
start=$(date +%s.%N)
"$svc" --state-dir "$dir/state" 2> "$dir/stderr" &
pid=$!
until "$ctl" status > "$dir/status" 2>/dev/null; do
  kill -0 $pid || { cat "$dir/stderr"; exit 1; }
  sleep 0.02
done
first=$(date +%s.%N)
figures() { echo "$(ls /proc/$pid/task | wc -l) threads, $(ls /proc/$pid/fd | wc -l) fds"; }
printf 'sessions %d: first status after %.2f s (%d SessionInfo lines); %s\n' "$n" \
  "$(echo "$first - $start" | bc)" "$(grep -c '^SessionInfo ' "$dir/status")" "$(figures)"
if [ -n "${MDNS_PEER:-}" ]; then # a browser beside the service counts the sessions announced
  timeout "${BROWSE_SECONDS:-10}" "$MDNS_PEER" browse _apple-midi._udp > "$dir/browse" 2>&1 || true
  [ -n "${KEEP:-}" ] && cp "$dir/browse" "$KEEP"
  echo "browsed: $(grep '^add ' "$dir/browse" | sort -u | wc -l) distinct services"
else
  sleep 10
fi
if [ -n "${VERBOSE:-}" ]; then
  cat /proc/$pid/task/*/comm | sort | uniq -c | sort -rn | head
  ls -l /proc/$pid/fd | sed -n 's/.*-> //p' | sed 's/[0-9]\+/N/g' | sort | uniq -c | sort -rn | head
fi
printf 'after 10 s: %s; "mDNS:" lines %d, "could not be registered" lines %d\n' "$(figures)" \
  "$(grep -c 'mDNS:' "$dir/stderr" || true)" "$(grep -c 'could not be registered' "$dir/stderr" || true)"
