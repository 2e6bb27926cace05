// Configuration text as a client sends it: every "set" line form applied to
// a device (not brought up), then read back with "get".
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tun/memory_tun.h"
#include "wireguard/device.h"
#include "wireguard/memory_bind.h"

using namespace holvane;
using namespace holvane::wireguard;

namespace {
std::unique_ptr<Device> dev;
}

// The device and its threads are made before the first input, so that their
// own allocations are not taken for leaks of an input, and closed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DeviceOptions opts;
  opts.cryptoWorkers = 1;
  opts.handshakeWorkers = 1;
  dev = Device::Create(std::make_shared<tun::MemoryTun>(),
                       MemoryNetwork::Create()->NewBind(*IpAddr::Parse("192.0.2.1")), Logger(), opts);
  atexit([] {
    dev.reset();
    OPENSSL_thread_stop();  // this thread's crypto library state (its error queue)
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dev->IpcGet()) __builtin_trap();
  (void)dev->IpcSet("replace_peers=true\n");
  return 0;
}
