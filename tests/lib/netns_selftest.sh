# Checks netns.sh: two hosts reach each other, background processes are
# tracked and stopped, avahi-daemon runs in a host.
set -euo pipefail
source "$(dirname "$0")/netns.sh"
netns_init
netns_host a
netns_host b
[ "$(netns_exec b hostname)" = b ]
[[ $(netns_exec a ip -br addr show eth0) == *"10.77.0.1/24"* ]]
netns_spawn b idle sleep 600
netns_exec b pgrep -f 'sleep 600' >/dev/null
netns_stop idle
if netns_exec b pgrep -f 'sleep 600' >/dev/null; then exit 1; fi
netns_avahi a
netns_avahi b
netns_spawn b pub avahi-publish -s "Selftest" _orvanet-test._udp 4321
netns_wait_log pub 'Established' 20
netns_spawn a browse avahi-browse -rp _orvanet-test._udp
netns_wait_log browse '^=;eth0;IPv4;Selftest;.*;b\.local;10\.77\.0\.2;4321;' 20
echo "netns selftest passed"
