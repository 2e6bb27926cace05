// A real program started by a test: its standard output and error are
// collected as they arrive, so a test can wait for a line, signal the
// program and read its exit status. Its standard input is /dev/null, or a
// pipe the test writes to and closes. Standard output is read by a thread
// of the object's, or, with StdoutReader::kWaiter, by the thread that waits
// for its lines (WaitForLines), so that a line reaches that thread with no
// wake-up of another in between: the way a program's parent reads it on
// its own loop, which is what a benchmark of a request over the pipes is
// to see.
//
// The program leads a process group of its own, and what it starts stays
// in it: once the program has ended (Wait) or the object goes, whatever is
// left in the group is killed, and if the test process dies first the
// reaper (reaper.h) kills the group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace holvane::testsupport {

enum class Stdin { kNull, kPipe };
enum class StdoutReader { kThread, kWaiter };

class ChildProcess {
 public:
  // Starts `path` with `args`; `env` entries are added to (or replace those
  // of) the test's own environment. Standard input is /dev/null, or with
  // Stdin::kPipe a pipe for Write and CloseStdin. With
  // StdoutReader::kWaiter, standard output holds only what WaitForLines
  // has read.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, Stdin in = Stdin::kNull,
               StdoutReader out = StdoutReader::kThread);
  ~ChildProcess();  // kills the program's group if the program still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }

  // Waits until the combined output contains `text`; false on timeout or
  // when the program ended without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Output();  // standard output and error, interleaved as read
  std::string Stdout();
  // Standard output from byte `offset` on: what came after a part already
  // read.
  std::string StdoutFrom(size_t offset);
  std::string Stderr();

  // Writes all of `data` to the program's standard input (Stdin::kPipe),
  // blocking while the pipe is full; false once it is closed, or when the
  // program no longer reads it (without a SIGPIPE for the test).
  bool Write(std::string_view data);
  void CloseStdin();
  // Waits until standard output holds at least `n` whole lines; false on
  // timeout or when the program ended with fewer.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The whole lines of standard output so far, without their line feeds,
  // and their number.
  std::vector<std::string> StdoutLines();
  size_t StdoutLineCount();
  // Stops reading standard output and closes it, so that the program's
  // later writes there fail (EPIPE). Its standard error is still read.
  void CloseStdout();

  void Signal(int sig);
  // The exit status (or 128 + signal), or nothing on timeout. Once the
  // program has ended, what it left running in its group is killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void readLoop(int outFd, int errFd, int wakeFd);
  // StdoutReader::kWaiter: reads standard output until it holds `n` lines,
  // it ends, or `deadline` passes.
  bool readLines(size_t n, std::chrono::steady_clock::time_point deadline);
  // Standard output's bytes, as read by either reader.
  void appendStdout(const char* data, size_t size);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int wakeFd_ = -1;  // a byte here makes the reader close standard output
  int wakeReadFd_ = -1;
  std::thread reader_;
  std::mutex waiterMu_;  // one waiter reads at a time (StdoutReader::kWaiter)
  bool readByWaiter_ = false;
  int waiterOutFd_ = -1;  // standard output, read by the waiter; -1 once it ended
  std::mutex mu_;
  std::condition_variable cv_;
  std::string all_, out_, err_;
  size_t outLines_ = 0;  // line feeds in out_
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace holvane::testsupport
