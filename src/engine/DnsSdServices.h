#pragma once
// The engine's DNS-SD seam over the discovery subsystem's binding: back-end
// selection, session registration, browsing and one-shot peer resolves of
// "_apple-midi._udp" services.

#include "engine/EngineServices.h"

#include <memory>

namespace orvanet {

std::shared_ptr<IDnsSd> SystemDnsSd();

} // namespace orvanet
