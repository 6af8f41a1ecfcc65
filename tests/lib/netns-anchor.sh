# PID 1 of a test host (see netns.sh, TestHosts.h): runs inside the host's
# fresh namespaces, prepares them, reports "ready" and then holds them.
hostname "$1" &&
  mount -t tmpfs -o mode=755 tmpfs /run &&
  mkdir -p /run/dbus /run/avahi-daemon /run/lock &&
  ip link set lo up &&
  sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 &&
  echo ready &&
  exec sleep infinity
