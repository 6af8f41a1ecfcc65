/*
 * Decides whether a control-socket peer may control the service. Root and the service's own uid
 * pass at once. Any other peer must belong to the named group, by its primary gid, by the
 * supplementary groups recorded in the peer, or by the group database's list for its user.
 * ControlAccessCheck wraps the decision in a closure that holds the uid and the group name.
 * ControlGroupExists lets a caller test the group name up front.
 */
#include "service/ControlAccess.h"

#include "common/Language.h"

#include <algorithm>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace orvanet {
namespace {

// Resolves a group name to its gid with getgrnam_r; an empty name or an unknown group gives
// nullopt. On ERANGE the buffer grows fourfold (4096, 16384, 65536, …) for at most six tries. A
// group whose entry still does not fit after that is treated as missing.
std::optional<gid_t> GroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(4096);
  for (int tries = 0; tries < 6; ++tries) {
    group g{};
    group* found = nullptr;
    int error = ::getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
  return std::nullopt;
}

// The groups the group database lists for the user with this uid.
bool DatabaseMember(uid_t uid, gid_t primary, gid_t wanted) {
  // getgrouplist works by user name, so the uid is first resolved with getpwuid_r. Its buffer
  // grows fourfold on ERANGE only while it is below 1 MiB.
  std::vector<char> buffer(4096);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 4);
  if (!found) return false;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // With too few slots getgrouplist returns -1 and sets count to the number needed. There is one
  // retry at that size, unless the count did not grow or exceeds 65536.
  if (::getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) return false;
  }
  // Trims the vector to the entries actually filled, so unused zero slots cannot match gid 0.
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

} // namespace

std::string ControlAccessRefusal(const tPipePeer& peer, uid_t serviceUid,
                                 const std::string& group) {
  // Root and the service's own user are never refused, whatever the group.
  if (peer.uid == 0 || peer.uid == serviceUid) return {};
  // An empty or unknown group name leaves only those two users allowed.
  if (std::optional<gid_t> gid = GroupId(group)) {
    if (peer.gid == *gid ||
        std::find(peer.groups.begin(), peer.groups.end(), *gid) != peer.groups.end() ||
        DatabaseMember(peer.uid, peer.gid, *gid))
      return {};
  }
  return std::string(Lang("weder root noch der Benutzer des Dienstes noch in der Gruppe ",
                          "not root, not the service's user and not in group ")) +
         group;
}

bool ControlGroupExists(const std::string& group) {
  return GroupId(group).has_value();
}

tPipeAccessCheck ControlAccessCheck(uid_t serviceUid, std::string group) {
  return [serviceUid, group = std::move(group)](const tPipePeer& peer) {
    return ControlAccessRefusal(peer, serviceUid, group);
  };
}

} // namespace orvanet
