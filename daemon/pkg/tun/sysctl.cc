/*
 * Opens one sysctl file for reading and writing and keeps the descriptor, so later calls never
 * resolve the path again. Reads and writes name offset 0 explicitly, so no shared file position
 * moves between calls.
 */
#include "tun/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "base/strings.h"
#include "base/sys_error.h"

namespace holvane::tun {

Result<SysctlSwitch> SysctlSwitch::Open(const std::string& root, const std::string& path) {
  std::string full = root + "/" + path;
  int fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", full, errno));
  return SysctlSwitch(fd, full);
}

SysctlSwitch::~SysctlSwitch() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> SysctlSwitch::IsOn() {
  char buf[32];
  ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
  if (n < 0) return Fail(SysError("read", path_, errno));
  std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "1 2" fails the end check, and empty
  // text fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Failf("read {}: not a number: {}", path_, std::string(text));
  }
  return value != 0;
}

Result<void> SysctlSwitch::Set(bool on) {
  const char* text = on ? "1\n" : "0\n";
  if (::pwrite(fd_, text, 2, 0) != 2) return Fail(SysError("write", path_, errno));
  return Ok();
}

}  // namespace holvane::tun
