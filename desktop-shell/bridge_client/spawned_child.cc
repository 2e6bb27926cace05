#include "bridge_client/spawned_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/sys_error.h"
#include "bridge_client/errors.h"
#include "bridge_client/lines.h"

extern char** environ;

namespace holvane::desktop {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class SpawnedChild : public BridgeChild {
 public:
  SpawnedChild(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  // The last holder is the child's reader, once the output has ended: the
  // child is killed (if it still runs) and reaped, so none is left behind.
  ~SpawnedChild() override {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // EPIPE: the child has ended
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Until it is reaped (in the destructor) the child's pid stays its own.
  void Kill() override { ::kill(pid_, SIGKILL); }

  void ReadOutput(const std::function<void(std::string_view)>& onLine) override {
    StdoutLines lines;
    char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, err_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (err_ >= 0 && fds[1].revents != 0) {
        // Read and dropped, so the child never blocks on a full pipe.
        if (::read(err_, buf, sizeof buf) <= 0) closeFd(err_);
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (const auto& line : lines.Push(std::string_view(buf, static_cast<size_t>(n)))) onLine(line);
    }
    if (auto rest = lines.Finish()) onLine(*rest);
  }

 private:
  const pid_t pid_;
  int in_, out_, err_;
};

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
  int Take(int end) {
    int fd = fds[end];
    fds[end] = -1;
    return fd;
  }
};

}  // namespace

Result<std::string> ExecutableFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

SpawnLauncher::SpawnLauncher(std::string path) : path_(std::move(path)) {
  static std::once_flag ignored;
  std::call_once(ignored, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::unique_ptr<SpawnLauncher> SpawnLauncher::BesideExecutable(const std::string& name) {
  auto folder = ExecutableFolder();
  // Without its own path the program finds nothing beside it: every start
  // then fails as "not installed".
  return std::make_unique<SpawnLauncher>(folder ? *folder + "/" + name : std::string());
}

Result<std::shared_ptr<BridgeChild>> SpawnLauncher::Start() {
  struct stat st;
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kErrBridgeNotInstalled);

  Pipe in, out, err;
  if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
    return Fail(kErrBridgeFailedToStart);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
  // The child starts with every signal at its default and none blocked
  // (the shell ignores SIGPIPE; the bridge should not).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {path_.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path_.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(kErrBridgeFailedToStart);
  return std::shared_ptr<BridgeChild>(std::make_shared<SpawnedChild>(pid, in.Take(1), out.Take(0), err.Take(0)));
}

}  // namespace holvane::desktop
