// The Linux TUN device: /dev/net/tun in IFF_TUN mode without packet
// information, so reads and writes carry bare IP packets.
//
// With segmentation offload (the default where the kernel has it) every
// packet crosses the descriptor behind a virtio-net header: the kernel
// hands over TCP and UDP super-packets of up to 64 KiB, which Read cuts
// into packets of the tunnel's size, and Write joins runs of one TCP
// flow's segments into super-packets (offload.h). What the kernel refuses
// is turned off, feature by feature, and named by OffloadsOff.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "tun/device.h"
#include "tun/offload.h"

namespace holvane::tun {

// The offloads a device asks for; tests turn each off.
struct Offloads {
  bool tso = true;  // the kernel hands over TCP super-packets
  bool uso = true;  // and UDP ones
  bool gro = true;  // TCP segments written are joined into super-packets
  // The outer socket's (the WireGuard bind's, set by whoever makes it):
  // runs of equal datagrams to one destination sent as one, and datagrams
  // the kernel joined on receipt read as one.
  bool udpGso = true;
  bool udpGro = true;

  // Whether the device needs the virtio-net header.
  bool Any() const { return tso || uso || gro; }
  // Off what `list` names ("tso,uso,gro,udp-gso,udp-gro", "all"); an unknown name is an error.
  static Result<Offloads> Without(std::string_view list);
};

class LinuxTun : public Device {
 public:
  // Creates the interface `name` (a "%d" in it lets the kernel number it),
  // sets its MTU and brings the link up, since the kernel refuses routes on
  // a link that is down.
  static Result<std::unique_ptr<LinuxTun>> Create(std::string_view name, int mtu = kDefaultMTU, Offloads offloads = {});
  ~LinuxTun() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  Result<void> Close() override;
  std::string OffloadsOff() const override;

  // What is in use (after the kernel's answers).
  Offloads Active() const;

 private:
  LinuxTun(int fd, int closeFd, std::string name, int mtu, bool vnetHdr, Offloads active, std::string off);

  // Cuts what is left of the last super-packet read into `bufs`.
  size_t takePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // Writes one packet behind its header; EAGAIN waits for room.
  Result<void> writeOne(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);
  // With writeMu_ held: a super-packet the kernel refused, cut again.
  Result<void> writeCut(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);

  int fd_;
  int closeFd_;  // an eventfd that wakes a waiting Read
  std::string name_;
  int mtu_;
  const bool vnetHdr_;
  const bool tso_, uso_;
  std::atomic<bool> gro_;
  std::string off_;
  mutable std::mutex offMu_;  // guards off_ (gro can turn off later)
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  // Held shared by Read and Write, so Close never frees the descriptor under them.
  std::shared_mutex fdMu_;

  // Read's own (Read is called from one thread): the last packet read with
  // its header, and the next of its segments to hand out.
  std::unique_ptr<uint8_t[]> readBuf_;
  std::optional<SuperPacket> pending_;
  size_t pendingNext_ = 0;

  // Write's (writes may come from several threads).
  std::mutex writeMu_;
  Coalescer coalescer_;
  std::vector<Coalescer::Out> plain_;
  std::unique_ptr<uint8_t[]> cutBuf_;
};

}  // namespace holvane::tun
