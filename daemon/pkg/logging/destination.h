// Where the runtime log's lines go.
#pragma once

#include <memory>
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
// file opened for appending).
class FdDestination : public Destination {
 public:
  explicit FdDestination(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
};

// Writes every line to each destination in turn (standard error, then the
// log file); the first failure ends the write with that error.
class TeeDestination : public Destination {
 public:
  explicit TeeDestination(std::vector<std::shared_ptr<Destination>> dsts) : dsts_(std::move(dsts)) {}
  Result<void> Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Destination>> dsts_;
};

}  // namespace holvane::logging
