#include "logging/destination.h"

#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace holvane::logging {

Result<void> FdDestination::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> TeeDestination::Write(std::string_view data) {
  Result<void> out = Ok();
  for (const auto& d : dsts_) {
    if (auto r = d->Write(data); !r && out) out = r;
  }
  return out;
}

}  // namespace holvane::logging
