# orvanet-dnssd against Avahi in namespace hosts (tests/lib/netns.sh).
#   bash interop.sh TOOL CASE
# Host a (10.77.0.1) runs our tool, host b (10.77.0.2) runs Avahi. Needs root
# (exit 77 otherwise).
set -euo pipefail
TOOL=$1
CASE=$2
source "$(dirname "$0")/../../lib/netns.sh"
netns_init
netns_host a
netns_host b
netns_avahi b
SERVICE=_apple-midi._udp

# Our registration of Studio on 5004 in a: seen from b with a's host, address
# and port, and gone after our goodbye.
registration_is_seen_and_withdrawn() {
  local backend=$1
  netns_spawn b seen avahi-browse -rp $SERVICE
  netns_spawn a reg "$TOOL" "$backend" -R Studio $SERVICE local 5004
  netns_wait_log reg '^Registered "Studio" _apple-midi._udp port 5004$'
  netns_wait_log seen '^=;eth0;IPv4;Studio;_apple-midi\._udp;local;a\.local;10\.77\.0\.1;5004;'
  netns_stop reg
  netns_wait_log reg '^Withdrawn "Studio"$'
  netns_wait_log seen '^-;eth0;IPv4;Studio;_apple-midi\._udp;local$'
}

# Avahi's Studio on 5008 in b: our browse in a reports it with b's address,
# our resolve yields b.local:5008 and b's address, and its withdrawal is
# reported as removed.
published_service_is_found_resolved_and_lost() {
  local backend=$1
  netns_spawn b pub avahi-publish -s Studio $SERVICE 5008
  netns_wait_log pub 'Established under name .Studio.'
  netns_spawn a browse "$TOOL" "$backend" -B $SERVICE
  netns_wait_log browse '^Add "Studio" if [0-9]+ b\.local:5008 10\.77\.0\.2$'
  netns_exec a "$TOOL" "$backend" -L Studio $SERVICE >"$NETNS_DIR/resolve.out"
  grep -qx '"Studio" can be reached at b.local:5008 10.77.0.2' "$NETNS_DIR/resolve.out" || {
    cat "$NETNS_DIR/resolve.out" >&2
    exit 1
  }
  netns_stop pub
  netns_wait_log browse '^Remove "Studio" if [0-9]+$'
}

case $CASE in
builtin-register)
  registration_is_seen_and_withdrawn --builtin
  ;;
builtin-browse)
  published_service_is_found_resolved_and_lost --builtin
  ;;
builtin-rename)
  netns_spawn b pub avahi-publish -s Studio $SERVICE 5008
  netns_wait_log pub 'Established under name .Studio.'
  netns_spawn b seen avahi-browse -rp $SERVICE
  netns_spawn a reg "$TOOL" --builtin -R Studio $SERVICE local 5004
  netns_wait_log reg '^Registered "Studio \(1\)" _apple-midi._udp port 5004$'
  netns_wait_log seen '^=;eth0;IPv4;Studio\\032\\0401\\041;_apple-midi\._udp;local;a\.local;10\.77\.0\.1;5004;'
  ;;
fallback)
  # No daemon in a: the library is not used, the built-in responder is.
  [ "$(netns_exec a "$TOOL" -V 2>&1)" = "orvanet-dnssd: built-in responder, daemon version 9999.99.99 (99999999)
9999.99.99 (99999999)" ]
  if netns_exec a "$TOOL" --library -V 2>"$NETNS_DIR/library.err"; then exit 1; fi
  grep -q 'no DNS-SD back end: the DNS-SD daemon does not answer' "$NETNS_DIR/library.err"
  ;;
library)
  netns_avahi a
  [ "$(netns_exec a "$TOOL" --library -V)" = "0.0 (0)" ] # Avahi tells no version
  registration_is_seen_and_withdrawn --library
  published_service_is_found_resolved_and_lost --library
  ;;
*)
  echo "unknown case $CASE" >&2
  exit 2
  ;;
esac
echo "$CASE passed"
