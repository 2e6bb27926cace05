// Configuration text as a client sends it: every "set" line form applied to
// a device (not brought up), then read back with "get".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tun/memory_tun.h"
#include "wireguard/device.h"
#include "wireguard/memory_bind.h"

using namespace holvane;
using namespace holvane::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<MemoryNetwork> net = MemoryNetwork::Create();
  static std::unique_ptr<Device> dev = [] {
    DeviceOptions opts;
    opts.cryptoWorkers = 1;
    opts.handshakeWorkers = 1;
    return Device::Create(std::make_shared<tun::MemoryTun>(), net->NewBind(*IpAddr::Parse("192.0.2.1")), Logger(),
                          opts);
  }();
  (void)dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dev->IpcGet()) __builtin_trap();
  (void)dev->IpcSet("replace_peers=true\n");
  return 0;
}
