/*
 * Reads a process's figures from its /proc folder in three independent passes, over stat, status
 * and fd; a pass that finds nothing to read leaves its fields at their zero defaults.
 */
#include "testsupport/proc_figures.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace holvane::testsupport {

ProcFigures ReadProcFigures(pid_t pid) {
  ProcFigures f;
  const std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    if (auto close = text.rfind(')'); close != std::string::npos && close + 2 <= text.size()) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      double utime = 0, stime = 0;
      // The first word after the parenthesis counts as 3, so blanks in a command name cannot shift
      // the numbering.
      for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
      }
      // Ticks to seconds: 250 + 50 ticks at 100 a second give 3.
      f.cpuSeconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives these sizes in kB, so 20480 becomes 20 MiB; stod skips the leading blanks
    // and stops at the unit.
    if (line.starts_with("VmSize:")) f.vmSizeMiB = std::stod(line.substr(7)) / 1024;
    if (line.starts_with("VmRSS:")) f.rssMiB = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) f.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  // Read for this process itself, the count includes the status stream still open above and the
  // iterator's own descriptor.
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    f.fds++;
  }
  return f;
}

}  // namespace holvane::testsupport
