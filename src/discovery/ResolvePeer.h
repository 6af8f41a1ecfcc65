#pragma once
// One-shot resolution of a peer known by its DNS-SD instance name, used to
// connect to it: host and port, then the first address of the wanted family.

#include "discovery/DnsSd.h"
#include "discovery/DnsSdServe.h"
#include "discovery/HostRecord.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvanet {

// Resolves `name` of type `service` in `domain` (empty: "local") on the
// interface, waiting at most timeoutMs (0: without limit) for the host and
// again for an address. Fills hostRecord (its addresses are cleared first);
// true when an address was found. A stop signal (optional) ends the waits.
bool ResolvePeer(uint32_t interfaceIndex, const std::string& name, const std::string& service,
                 bjAddressType addrType, uint32_t timeoutMs, tHostRecord& hostRecord,
                 const std::string& domain = "", const tServeStop* stop = nullptr,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd());

} // namespace orvanet
