// A real program started by a test: its standard output and error are
// collected as they arrive, so a test can wait for a line, signal the
// program and read its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace holvane::testsupport {

class ChildProcess {
 public:
  // Starts `path` with `args`; `env` entries are added to (or replace those
  // of) the test's own environment. Standard input is /dev/null.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the program if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }

  // Waits until the combined output contains `text`; false on timeout or
  // when the program ended without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Output();  // standard output and error, interleaved as read
  std::string Stdout();
  std::string Stderr();

  void Signal(int sig);
  // The exit status (or 128 + signal), or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void readLoop(int outFd, int errFd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string all_, out_, err_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace holvane::testsupport
