// Errors from system calls, worded as "open /path: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace holvane {

// The errno value behind a system error, found with err.As<Errno>().
struct Errno {
  int value;
};

// strerror's text with its first letter in lower case.
std::string ErrnoText(int errnum);

// "op: text" (path empty) or "op path: text", carrying Errno{errnum}.
Error SysError(std::string_view op, std::string_view path, int errnum);

// The errno carried by `err`, or 0.
int ErrnoOf(const Error& err);

}  // namespace holvane
