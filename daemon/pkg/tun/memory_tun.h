// An in-memory TUN device for tests: Inject() plays an application sending
// a packet into the tunnel; what the WireGuard device writes out (packets
// that arrived through the tunnel) waits in Written().
#pragma once

#include <vector>

#include "base/queue.h"
#include "tun/device.h"

namespace holvane::tun {

class MemoryTun : public Device {
 public:
  explicit MemoryTun(std::string name = "memtun", int mtu = kDefaultMTU);

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  Result<void> Close() override;

  // Queues an outbound packet for the device to read; false when closed or full.
  bool Inject(std::vector<uint8_t> packet);
  // The packets the device wrote, in order.
  BoundedQueue<std::vector<uint8_t>>& Written() { return written_; }

 private:
  std::string name_;
  int mtu_;
  BoundedQueue<std::vector<uint8_t>> outbound_;
  BoundedQueue<std::vector<uint8_t>> written_;
};

}  // namespace holvane::tun
