// The Linux TUN device: /dev/net/tun in IFF_TUN mode without packet
// information, so reads and writes carry bare IP packets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "tun/device.h"

namespace holvane::tun {

class LinuxTun : public Device {
 public:
  // Creates the interface `name` (a "%d" in it lets the kernel number it),
  // sets its MTU and brings the link up, since the kernel refuses routes on
  // a link that is down.
  static Result<std::unique_ptr<LinuxTun>> Create(std::string_view name, int mtu = kDefaultMTU);
  ~LinuxTun() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  Result<void> Close() override;

 private:
  LinuxTun(int fd, int closeFd, std::string name, int mtu);

  int fd_;
  int closeFd_;  // an eventfd that wakes a waiting Read
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  // Held shared by Read and Write, so Close never frees the descriptor under them.
  std::shared_mutex fdMu_;
};

}  // namespace holvane::tun
