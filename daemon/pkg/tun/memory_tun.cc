/*
 * Moves packets through two bounded queues in place of a real interface: Read drains what Inject
 * queued, and Write fills the queue that Written() hands out. Close shuts both.
 */
#include "tun/memory_tun.h"

#include <cstring>

namespace holvane::tun {

namespace {
constexpr size_t kMemoryTunQueueSize = 4096;
}

MemoryTun::MemoryTun(std::string name, int mtu)
    : name_(std::move(name)), mtu_(mtu), outbound_(kMemoryTunQueueSize), written_(kMemoryTunQueueSize) {}

Result<size_t> MemoryTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  size_t n = std::min(bufs.size(), sizes.size());
  if (n == 0) return Fail(Error("tun read called with empty buffers"));
  // Only the first packet is waited for; further ones are taken while the queue has them, so a
  // batch may be short.
  auto p = outbound_.Pop(Context::Background());
  size_t got = 0;
  while (p && got < n) {
    size_t len = std::min(p->size(), bufs[got].size());
    std::memcpy(bufs[got].data(), p->data(), len);
    sizes[got++] = len;
    if (got < n) p = outbound_.TryPop();
  }
  if (got == 0) return Fail(kErrClosed);
  return got;
}

Result<void> MemoryTun::Write(std::span<const std::span<const uint8_t>> packets) {
  for (const auto& p : packets) {
    // A packet refused by a full queue is dropped and the write goes on; only a closed queue fails
    // it.
    if (!written_.TryPush(std::vector<uint8_t>(p.begin(), p.end())) && written_.Closed()) return Fail(kErrClosed);
  }
  return Ok();
}

Result<void> MemoryTun::Close() {
  outbound_.Close();
  written_.Close();
  return Ok();
}

bool MemoryTun::Inject(std::vector<uint8_t> packet) { return outbound_.TryPush(std::move(packet)); }

}  // namespace holvane::tun
