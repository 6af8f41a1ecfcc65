#include "engine/SystemServices.h"

#include "engine/DnsSdServices.h"

namespace orvanet {

tEngineServices SystemEngineServices() {
  tEngineServices services = NullEngineServices();
  services.dnssd = SystemDnsSd();
  return services;
}

} // namespace orvanet
