/*
 * Starts a program with posix_spawn, its three standard streams tied to pipes, then runs one poll
 * loop that writes the input and collects both outputs. The loop normally ends when both outputs
 * reach end of file; the child is then reaped, and its wait status decides between returning the
 * output and an error. Pipe closes whatever ends are still open on each return path.
 */
#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

extern char** environ;

namespace holvane {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Storing -1 makes a second call harmless and keeps the destructor from closing the number
  // again; the poll loop takes -1 as a finished stream.
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

Result<CommandOutput> RunCommand(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& input) {
  Pipe in, out, err;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return Fail(SysError("start", path, errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return Fail(SysError("start", path, rc));
  // The parent must drop its copies of the child's ends: with out.fd[1] still open here, reads
  // would never see end of file and the loop would not finish.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  // Feed the input and drain both outputs together, so that neither side
  // can fill a pipe and stall the other.
  CommandOutput result;
  size_t written = 0;
  if (input.empty()) {
    in.closeEnd(1);
  } else {
    // A program that exits without reading its input must not kill us.
    ::signal(SIGPIPE, SIG_IGN);
  }
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out.fd[0] >= 0) outIdx = n, fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) errIdx = n, fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) inIdx = n, fds[n++] = {in.fd[1], POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[8192];
    auto drain = [&](int idx, Pipe& p, std::string& dst) {
      // Any event counts, not just POLLIN: a bare hang-up leads to a read of 0, which closes the
      // end.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        p.closeEnd(0);
      }
    };
    drain(outIdx, out, result.out);
    drain(errIdx, err, result.err);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t put = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A program that stopped reading ends only the feeding; its output is still collected.
      if (put < 0 && errno != EINTR) in.closeEnd(1);
      if (written == input.size()) in.closeEnd(1);
    }
  }
  in.closeEnd(1);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", path, errno));
  }
  if (WIFSIGNALED(status)) return Failf("{}: signal: {}", path, ::strsignal(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    // Without a newline, find gives npos and substr keeps the whole text.
    std::string first = result.err.substr(0, result.err.find('\n'));
    std::string text = fmt::format("{}: exit status {}", path, WEXITSTATUS(status));
    if (!first.empty()) text += ": " + first;
    return Fail(Error(std::move(text)));
  }
  return result;
}

}  // namespace holvane
