// Running a system program directly (never through a shell), with its
// output read.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace holvane {

struct CommandOutput {
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `path` (an absolute path) with `args` (without the program name),
// feeding `input` on standard input. Fails when the program cannot be
// started ("start /sbin/ip: ..."), ends by a signal or with a non-zero
// status ("/sbin/ip: exit status 2: <first line of standard error>").
Result<CommandOutput> RunCommand(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& input = "");

}  // namespace holvane
