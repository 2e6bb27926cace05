// Where the runtime log's lines go.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::logging {

class Destination {
 public:
  virtual ~Destination() = default;
  // Writes all of `data`, or fails.
  virtual Result<void> Write(std::string_view data) = 0;
};

// Writes to a descriptor that stays the caller's (standard error, a log
// file opened for appending); a failure names it by `name` ("write
// /var/log/holvaned.log: no space left on device").
class FdDestination : public Destination {
 public:
  FdDestination(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Writes every line to each destination in turn (standard error, then the
// log file), also past one that fails, so that a full disk under the log
// file costs none of standard error's lines, nor the other way round; the
// first failure is returned.
class TeeDestination : public Destination {
 public:
  explicit TeeDestination(std::vector<std::shared_ptr<Destination>> dsts) : dsts_(std::move(dsts)) {}
  Result<void> Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Destination>> dsts_;
};

}  // namespace holvane::logging
