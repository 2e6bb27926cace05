// A kernel switch in the sysctl tree ("net/ipv4/conf/utun/forwarding"),
// held open from the moment it is found: it reads and writes the switch of
// the network namespace it was opened in, from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace holvane::tun {

class SysctlSwitch {
 public:
  // Opens <root>/<path> for reading and writing. The error carries the
  // errno (ENOENT: the kernel has no such switch).
  static Result<SysctlSwitch> Open(const std::string& root, const std::string& path);
  SysctlSwitch(SysctlSwitch&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  SysctlSwitch& operator=(SysctlSwitch&&) = delete;
  ~SysctlSwitch();

  // Whether the switch holds a value other than 0.
  Result<bool> IsOn();
  Result<void> Set(bool on);
  const std::string& Path() const { return path_; }

 private:
  SysctlSwitch(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

}  // namespace holvane::tun
