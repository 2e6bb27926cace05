/*
 * Starts a program with its standard streams redirected, and gathers what it writes in shared
 * buffers that the waiting methods examine. The constructor makes the pipes, spawns the program
 * and starts a thread running readLoop; that thread, or readLines on the caller's own thread,
 * appends bytes under mu_ and signals cv_. The end of the program is noticed separately, by
 * polling in Wait, which then gives the reader time to finish. The destructor depends on that
 * order: end the group, join the reader, and only then close the descriptors the reader polls.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "testsupport/reaper.h"

extern char** environ;

namespace holvane::testsupport {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, Stdin in, StdoutReader output) {
  // input starts at -1 so that the later closes, and stdinFd_, can tell that no standard input
  // pipe was made.
  int out[2], err[2], wake[2], input[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return;
  }
  if (::pipe2(wake, O_CLOEXEC) != 0 || (in == Stdin::kPipe && ::pipe2(input, O_CLOEXEC) != 0)) {
    for (int fd : {out[0], out[1], err[0], err[1], wake[0], wake[1]}) ::close(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in == Stdin::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing else of the test's: a listening socket the child kept open
  // would outlive its server (a relay could not listen on its port again).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The map leaves one entry per name: with A=1 in the test's environment and A=2 in env, the
  // program sees just A=2.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
  // Pointers are taken only once envText is complete, since a push_back that reallocates would
  // move the strings and leave earlier pointers dangling. argv below follows the same order.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = {path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child starts with no blocked signals, whatever this thread blocks,
  // and leads a process group of its own: what it starts in turn stays in
  // that group, which is ended as one (here, or by the reaper when this
  // process dies first).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the program's own pid the group id, which is what lets kill(-pid_) reach the
  // group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  if (::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Like the write ends just closed, this end belongs to the program alone. A copy kept here would
  // let Write fill the pipe and block after the program is gone, instead of failing with EPIPE; a
  // kept write end would hide the end of output.
  if (input[0] >= 0) ::close(input[0]);
  if (pid_ <= 0) {
    for (int fd : {out[0], err[0], wake[0], wake[1], input[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  WatchGroup(pid_);
  stdinFd_ = input[1];
  wakeFd_ = wake[1];
  wakeReadFd_ = wake[0];
  // With -1 the thread follows standard error alone, and standard output is left to readLines.
  int threadOut = out[0];
  if (output == StdoutReader::kWaiter) {
    readByWaiter_ = true;
    waiterOutFd_ = out[0];
    threadOut = -1;
  }
  // From here the thread owns the descriptors passed as o and e and closes them itself; the wake
  // pipe stays with the object.
  reader_ = std::thread([this, o = threadOut, e = err[0], w = wake[0]] { readLoop(o, e, w); });
}

ChildProcess::~ChildProcess() {
  // Until it is reaped the leader's id is held, so the group is still ours.
  if (pid_ > 0 && !Wait(std::chrono::milliseconds(0))) {
    ::kill(-pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The reader polls wakeReadFd_ until its streams end, so closing that descriptor before the join
  // could make it poll an unrelated file that got the same number.
  if (reader_.joinable()) reader_.join();
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (wakeReadFd_ >= 0) ::close(wakeReadFd_);
  if (waiterOutFd_ >= 0) ::close(waiterOutFd_);
}

void ChildProcess::readLoop(int outFd, int errFd, int wakeFd) {
  int fds[2] = {outFd, errFd};
  int open = (outFd >= 0 ? 1 : 0) + 1;
  char buf[4096];
  while (open > 0) {
    pollfd p[3];
    int n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    }
    // The wake pipe goes in last, at p[n], so indexes below n are streams. Once standard output is
    // closed, n is 1 and p[0] is standard error.
    p[n] = {wakeFd, POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n + 1), -1) < 0) continue;
    // Handled before the streams, and followed by a fresh poll, because p still lists the
    // descriptor just closed. Output left unread in the pipe is dropped.
    if (p[n].revents != 0) {
      char c;
      [[maybe_unused]] ssize_t got = ::read(wakeFd, &c, 1);
      if (fds[0] >= 0) {
        ::close(fds[0]);
        fds[0] = -1;
        open--;
      }
      continue;
    }
    for (int i = 0; i < n; i++) {
      if (p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      // Positions in p shift when a stream closes, so the stream is recognised by its descriptor.
      int which = p[i].fd == fds[0] ? 0 : 1;
      if (got <= 0) {
        ::close(fds[which]);
        fds[which] = -1;
        open--;
        continue;
      }
      if (which == 0) {
        appendStdout(buf, static_cast<size_t>(got));
        continue;
      }
      std::lock_guard lk(mu_);
      all_.append(buf, static_cast<size_t>(got));
      err_.append(buf, static_cast<size_t>(got));
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

void ChildProcess::appendStdout(const char* data, size_t size) {
  std::lock_guard lk(mu_);
  all_.append(data, size);
  out_.append(data, size);
  // Counting just the new bytes keeps outLines_ equal to the line feeds in out_: "thr" adds 0, a
  // later "ee\n" adds 1.
  outLines_ += static_cast<size_t>(std::count(data, data + size, '\n'));
  cv_.notify_all();
}

// Lines already collected are checked first, so a satisfied request returns without reading, even
// past its deadline. waiterMu_ is held throughout, mu_ only for moments, so other threads can look
// at the output during the poll.
bool ChildProcess::readLines(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard rl(waiterMu_);
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (outLines_ >= n) return true;
    }
    if (waiterOutFd_ < 0) return false;
    // Rounded up, so 0.4 ms left polls for 1 ms rather than giving up early. A deadline already
    // past becomes 0, which still takes bytes that are ready.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{waiterOutFd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    ssize_t got = ::read(waiterOutFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(waiterOutFd_);
      waiterOutFd_ = -1;
      continue;
    }
    appendStdout(buf, static_cast<size_t>(got));
  }
}

bool ChildProcess::Write(std::string_view data) {
  if (stdinFd_ < 0) return false;
  // A program that stopped reading makes the write fail with EPIPE; the
  // SIGPIPE that comes with it is blocked here and taken back afterwards.
  sigset_t pipeSig, old;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE) {
        timespec zero{0, 0};
        // The pending SIGPIPE has to be consumed before the old mask returns, or restoring the
        // mask would deliver it.
        sigtimedwait(&pipeSig, nullptr, &zero);
      }
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void ChildProcess::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

// In waiter mode this blocks until a running readLines is done. Otherwise it just asks: the thread
// closes the descriptor when it sees the byte, possibly after this returns.
void ChildProcess::CloseStdout() {
  if (readByWaiter_) {
    std::lock_guard rl(waiterMu_);
    if (waiterOutFd_ >= 0) ::close(waiterOutFd_);
    waiterOutFd_ = -1;
    return;
  }
  if (wakeFd_ < 0) return;
  char c = 1;
  while (::write(wakeFd_, &c, 1) < 0 && errno == EINTR) {
  }
}

bool ChildProcess::WaitForLines(size_t n, std::chrono::milliseconds timeout) {
  if (readByWaiter_) return readLines(n, std::chrono::steady_clock::now() + timeout);
  std::unique_lock lk(mu_);
  auto enough = [&] { return outLines_ >= n; };
  // The end of output also stops the wait, so the count is tested again to tell success from a
  // program that wrote too little.
  return cv_.wait_for(lk, timeout, [&] { return enough() || eof_; }) && enough();
}

size_t ChildProcess::StdoutLineCount() {
  std::lock_guard lk(mu_);
  return outLines_;
}

std::vector<std::string> ChildProcess::StdoutLines() {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = out_.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(out_.substr(start, lf - start));
  }
  return lines;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The search covers all collected output each time, so text split between two reads is still
  // found.
  return cv_.wait_for(lk, timeout, [&] { return all_.find(text) != std::string::npos || eof_; }) &&
         all_.find(text) != std::string::npos;
}

std::string ChildProcess::Output() {
  std::lock_guard lk(mu_);
  return all_;
}
std::string ChildProcess::Stdout() {
  std::lock_guard lk(mu_);
  return out_;
}
std::string ChildProcess::StdoutFrom(size_t offset) {
  std::lock_guard lk(mu_);
  return offset < out_.size() ? out_.substr(offset) : "";
}
std::string ChildProcess::Stderr() {
  std::lock_guard lk(mu_);
  return err_;
}

// Reaches the program, not its group. After Wait has reaped it the pid may belong to another
// process, hence the status_ check.
void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Seen ended but not yet reaped, so that its id still names the group:
    // what the program left running in it goes with it.
    siginfo_t info{};
    // WNOWAIT leaves the program unreaped. With WNOHANG, waitid also returns 0 when nothing has
    // ended, and the zeroed si_pid tells that case apart.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      ::kill(-pid_, SIGKILL);
      // Comes before waitpid, which frees the id for reuse; the reaper must not go on watching a
      // number that may become someone else's group.
      ForgetGroup(pid_);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Tested after the look at the program, so a timeout of 0 still checks once, as the destructor
    // needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect what the program wrote last.
  std::unique_lock lk(mu_);
  // These seconds come on top of the caller's timeout, and the status is returned even if the
  // streams stay open.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return eof_; });
  return status_;
}

}  // namespace holvane::testsupport
