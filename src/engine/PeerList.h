#pragma once
// A session's list of peers, shared with every thread that walks it.
//
// Walks never hold the lock: Snapshot() copies the list of shared pointers
// under the lock, and the walk then works on the copy. A peer that another
// thread removes meanwhile stays alive (reference counting) until the walk
// lets go of it; its removal has already torn it down, so it is merely a peer
// that is no longer enabled and no longer belongs to the session.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvanet {

class TOrvanetPeer;

class tPeerList {
public:
  using tPeerPtr = std::shared_ptr<TOrvanetPeer>;
  using tSnapshot = std::vector<tPeerPtr>;

  tSnapshot Snapshot() const {
    std::lock_guard lock(fCritical);
    return fItems;
  }
  size_t Count() const {
    std::lock_guard lock(fCritical);
    return fItems.size();
  }
  void Append(tPeerPtr peer) {
    std::lock_guard lock(fCritical);
    fItems.push_back(std::move(peer));
  }
  // Takes the peer out of the list and hands it back (null when absent).
  tPeerPtr Take(const TOrvanetPeer* peer) {
    std::lock_guard lock(fCritical);
    for (auto it = fItems.begin(); it != fItems.end(); ++it)
      if (it->get() == peer) {
        tPeerPtr taken = std::move(*it);
        fItems.erase(it);
        return taken;
      }
    return nullptr;
  }
  tSnapshot TakeAll() {
    std::lock_guard lock(fCritical);
    return std::exchange(fItems, {});
  }

  // The session's lock `fCritical`: re-entrant, guards every change of the list.
  std::recursive_mutex& Critical() const { return fCritical; }

private:
  mutable std::recursive_mutex fCritical;
  tSnapshot fItems;
};

} // namespace orvanet
