#include "testsupport/reaper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "testsupport/reaper/start_time.h"

extern char** environ;

namespace holvane::testsupport {

namespace {

std::mutex mu;
int reaperFd = -1;    // this process's end of the reaper's socket
pid_t reaperOf = -1;  // the process that started it

// Starts the reaper with the other end of a socket as its standard input;
// -1 when it cannot run. It forks away at once; that first process is
// waited for here.
int startReaper() {
  if (::access(HOLVANE_REAPER_PATH, X_OK) != 0) return -1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* argv[] = {const_cast<char*>(HOLVANE_REAPER_PATH), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, HOLVANE_REAPER_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return -1;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return sv[0];
}

// One line to this process's reaper, started first if need be (`start`).
// A line is far below the size a socket takes whole, so lines of several
// threads do not mix.
void tell(const std::string& line, bool start) {
  std::lock_guard lk(mu);
  if (reaperOf != ::getpid()) {
    if (!start) return;
    // Forked from the process that started it: the reaper watches that one.
    if (reaperFd >= 0) ::close(reaperFd);
    reaperFd = startReaper();
    reaperOf = ::getpid();
  }
  if (reaperFd < 0) return;
  std::string text = line + "\n";
  while (::send(reaperFd, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

void WatchGroup(pid_t leader) {
  std::string start = StartTimeOf(leader);
  if (!start.empty()) tell("group " + std::to_string(leader) + " " + start, true);
}

void ForgetGroup(pid_t leader) { tell("ended " + std::to_string(leader), false); }

void WatchNetns(const std::string& name) { tell("netns " + name, true); }

void ForgetNetns(const std::string& name) { tell("removed " + name, false); }

void WatchMount(const std::string& folder) { tell("mount " + folder, true); }

void ForgetMount(const std::string& folder) { tell("unmounted " + folder, false); }

}  // namespace holvane::testsupport
