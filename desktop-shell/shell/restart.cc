#include "shell/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/sys_error.h"
#include "bridge_client/spawned_child.h"
#include "updater/constants.h"

namespace holvane::desktop {

Result<std::string> InstalledProgram() {
  auto folder = ExecutableFolder();
  if (!folder) return Fail(folder.error());
  return *folder + "/" + std::string(updater::kDesktopProgram);
}

void CloseOnExecFrom3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd < 3 || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

Result<void> RestartInPlace(const std::vector<std::string>& args) {
  auto program = InstalledProgram();
  if (!program) return Fail("restart", program.error());
  if (::access(program->c_str(), X_OK) != 0) return Fail("restart", SysError("run", *program, errno));
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(program->data());
  argv.push_back(nullptr);
  // Descriptors that libraries opened without close-on-exec must not reach
  // the new image: it would hold sockets and pipes of the old one open.
  CloseOnExecFrom3();
  std::fflush(nullptr);
  ::execv(program->c_str(), argv.data());
  return Fail("restart", SysError("exec", *program, errno));
}

}  // namespace holvane::desktop
