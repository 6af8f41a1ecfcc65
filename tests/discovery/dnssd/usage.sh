# orvanet-dnssd refuses a bad command line with a diagnostic and exit code 2,
# before any back end is touched. Should a check slip, the only back end on
# offer is a library that does not exist: nothing reaches the network.
#   bash usage.sh TOOL
set -uo pipefail
TOOL=$1
failed=0
check() {
  local expected=$1
  shift
  local out status
  out=$(ORVANET_DNSSD_LIBRARY=/nonexistent "$TOOL" --library "$@" 2>&1)
  status=$?
  if [ "$status" -ne 2 ] || ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAILED: $TOOL $* -> status $status, output:" >&2
    echo "$out" >&2
    failed=1
  fi
}
check "no command"
check "no command" --both
check "unknown option: -X" -X
check "unknown option: --frobnicate" --frobnicate -B _apple-midi._udp
check "-R needs name, type, domain and port" -R Studio _apple-midi._udp local
check "bad port: 70000" -R Studio _apple-midi._udp local 70000
check "bad port: 0" -R Studio _apple-midi._udp local 0
check "bad port: 50x" -R Studio _apple-midi._udp local 50x
check "-B needs a type" -B
check "-L needs name and type" -L Studio
check "-V takes no arguments" -V extra
exit $failed
