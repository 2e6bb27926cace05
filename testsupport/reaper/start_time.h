// A process's start time, which tells it from a later process that got its
// id (ids wrap within minutes on a loaded machine).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace holvane::testsupport {

// Field 22 of /proc/<pid>/stat (clock ticks since boot); empty once the
// process has gone.
inline std::string StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses itself.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 > stat.size()) return "";
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; i++) {
    if (i == 22) return field;
  }
  return "";
}

}  // namespace holvane::testsupport
