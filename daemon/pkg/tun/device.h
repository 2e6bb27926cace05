// A TUN device as the WireGuard device uses it: whole IP packets in and
// out, in batches. The Linux device (linux_tun.h) and an in-memory one for
// tests (memory_tun.h) implement it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"
#include "tun/constants.h"

namespace holvane::tun {

// Returned by Read once the device is closed.
extern const Error kErrClosed;  // "tun device closed"

class Device {
 public:
  virtual ~Device() = default;
  // Waits for at least one packet, then reads as many as are ready, up to
  // bufs.size(): packet i fills the first sizes[i] bytes of bufs[i]. Called
  // from one thread. Fails with kErrClosed after Close (a waiting Read wakes).
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) = 0;
  // Writes each packet; the first failure is returned after trying them all.
  virtual Result<void> Write(std::span<const std::span<const uint8_t>> packets) = 0;
  virtual int MTU() const = 0;
  virtual std::string Name() const = 0;
  // Closes the device (the interface disappears). Closing again does nothing.
  virtual Result<void> Close() = 0;
  // What of segmentation offload the device turned off, and why, for one
  // log line; empty when it turned nothing off.
  virtual std::string OffloadsOff() const { return {}; }
};

}  // namespace holvane::tun
