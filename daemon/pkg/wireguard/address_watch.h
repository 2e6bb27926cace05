// Changes of this host's own addresses, seen through rtnetlink: when an
// address is added or removed, the source address of what the device sends
// may change, and peers learn the new one only from a packet that comes
// from it (roaming). The device then tells every peer with a session where
// it is now.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/result.h"

namespace holvane::wireguard {

class AddressWatch {
 public:
  // Calls `changed` on a thread of its own after every address that is
  // added to or removed from an interface of the calling thread's network
  // namespace (and after a lost notice, which may have been one).
  static Result<std::unique_ptr<AddressWatch>> Start(std::function<void()> changed);
  ~AddressWatch();  // stops the thread; `changed` is not called afterwards
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

 private:
  AddressWatch(int fd, int stopFd, std::function<void()> changed);
  void run();

  const int fd_;
  const int stopFd_;
  const std::function<void()> changed_;
  std::thread thread_;
};

}  // namespace holvane::wireguard
