// The line loop in process, over a real pipe pair with real threads, with
// test-only methods in the table: ordering, the end of input, aborts and
// long texts.
#include "holvane-desktop-bridge/line_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json_reader.h"

namespace holvane::bridge {
namespace {

using namespace std::chrono_literals;

// Opens at most once; waiting ends when it opens or after a bound.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// serveLines on its own thread, fed through one pipe and read through
// another.
class Loop {
 public:
  explicit Loop(Bridge& b) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    inWrite_ = in[1];
    outRead_ = out[0];
    writer_ = std::make_unique<ResponseWriter>(out[1]);
    served_ = std::async(std::launch::async, [&b, this, inRead = in[0], outWrite = out[1]] {
      serveLines(b, inRead, *writer_);
      ::close(inRead);
      ::close(outWrite);
    });
    reader_ = std::thread([this] { readAll(); });
  }
  ~Loop() {
    closeInput();
    served_.wait();
    reader_.join();
    ::close(outRead_);
  }

  // False once the loop stopped reading and closed its end.
  bool write(const std::string& text) {
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = ::write(inWrite_, rest.data(), rest.size());
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void closeInput() {
    if (inWrite_ >= 0) ::close(inWrite_);
    inWrite_ = -1;
  }
  // True once serveLines has returned (within `wait`).
  bool finished(std::chrono::milliseconds wait) { return served_.wait_for(wait) == std::future_status::ready; }

  bool waitForLines(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Every line, once the loop has ended and closed its output.
  std::vector<std::string> allLines() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return outputClosed_; });
    return lines_;
  }

 private:
  void readAll() {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(outRead_, buf, sizeof buf);
      if (n <= 0) {
        std::lock_guard lk(mu_);
        outputClosed_ = true;
        cv_.notify_all();
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
        lines_.push_back(pending.substr(0, lf));
      }
      cv_.notify_all();
    }
  }

  int inWrite_ = -1, outRead_ = -1;
  std::unique_ptr<ResponseWriter> writer_;
  std::future<void> served_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool outputClosed_ = false;
};

class LineLoop : public ::testing::Test {
 protected:
  // A write into a loop that stopped reading fails with EPIPE instead.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  LineLoop() {
    b_.methods.Add("test.wait", [this](Bridge&, const Params&) -> Result<Value> {
      if (!gate_.wait()) return Fail(Error("gate never opened"));
      return SortedObject({{"waited", true}});
    });
    b_.methods.Add("test.now", [](Bridge&, const Params&) -> Result<Value> { return SortedObject({{"now", true}}); });
    b_.methods.Add("test.throw", [](Bridge&, const Params&) -> Result<Value> { throw std::runtime_error("boom"); });
    b_.methods.Add("test.fail", [](Bridge&, const Params& p) -> Result<Value> {
      return Fail(Error(p.value("text", std::string())));
    });
    b_.methods.Add("test.result",
                   [](Bridge&, const Params& p) -> Result<Value> { return Value(p.value("value", nlohmann::json())); });
  }

  Bridge b_;
  Gate gate_;
};

TEST_F(LineLoop, AnswersInOrderOfCompletionAndEndOfInputWaits) {
  // Waiting requests, then a quick one: their lines come all at once, or
  // each alone once the request before it runs and waits, so that each is
  // the last line buffered when it is read. Either way reading goes on
  // beside every waiting request, the quick one is answered first, and the
  // end of input waits for the rest.
  constexpr int kWaiting = 20;
  const std::string fast = R"({"id":"fast","result":{"now":true}})";
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "each line alone" : "all lines at once");
    Bridge b;
    Gate gate;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    b.methods.Add("test.now", [](Bridge&, const Params&) -> Result<Value> { return SortedObject({{"now", true}}); });
    b.methods.Add("test.wait", [&](Bridge&, const Params&) -> Result<Value> {
      {
        std::lock_guard lk(mu);
        started++;
        cv.notify_all();
      }
      if (!gate.wait()) return Fail(Error("gate never opened"));
      return SortedObject({{"waited", true}});
    });
    Loop loop(b);
    std::string together;
    for (int i = 0; i < kWaiting; i++) {
      std::string line = R"({"id":"w)" + std::to_string(i) + R"(","method":"test.wait"})" + std::string("\n");
      if (!alone) {
        together += line;
        continue;
      }
      ASSERT_TRUE(loop.write(line));
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return started == i + 1; })) << "request " << i << " never started";
    }
    ASSERT_TRUE(loop.write(together + R"({"id":"fast","method":"test.now"})" + "\n"));
    ASSERT_TRUE(loop.waitForLines(1));
    EXPECT_EQ(loop.lines()[0], fast);
    loop.closeInput();
    EXPECT_FALSE(loop.finished(100ms)) << "the end of input must wait for the running requests";
    gate.open();
    EXPECT_TRUE(loop.finished(30s));
    std::vector<std::string> lines = loop.allLines();
    ASSERT_EQ(lines.size(), kWaiting + 1u);
    EXPECT_EQ(lines[0], fast);
    std::set<std::string> waited(lines.begin() + 1, lines.end());
    for (int i = 0; i < kWaiting; i++) {
      EXPECT_EQ(waited.count(R"({"id":"w)" + std::to_string(i) + R"(","result":{"waited":true}})"), 1u) << i;
    }
  }
}

TEST_F(LineLoop, AnOverlongLineEndsReadingAfterRunningRequestsFinish) {
  Loop loop(b_);
  ASSERT_TRUE(loop.write(R"({"id":"slow","method":"test.wait"})"
                         "\n"));
  std::string over = R"({"id":"over","pad":")" + std::string(kMaxLineBytes, 'a') + "\"}\n";
  // Whether the write completes depends on the pipe's buffer; the line after
  // the long one is never answered either way.
  std::thread feeder([&] {
    loop.write(over + R"({"id":"after","method":"test.now"})"
                      "\n");
  });
  EXPECT_FALSE(loop.finished(100ms));
  gate_.open();
  EXPECT_TRUE(loop.finished(30s));
  feeder.join();
  EXPECT_EQ(loop.allLines(), std::vector<std::string>{R"({"id":"slow","result":{"waited":true}})"});
}

TEST_F(LineLoop, FailuresAndResultsBecomeTheirLines) {
  const std::string cut = std::string(238, 'a') + "\xe2\x82\xac";  // the euro sign's third byte is cut off
  const std::string cutOne = std::string(239, 'a') + "\xe2\x82\xac";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"t","method":"test.throw"})", R"({"id":"t","error":"bridge internal error"})"},
      {R"({"id":"n","method":"test.now"})", R"({"id":"n","result":{"now":true}})"},
      {R"({"id":"e","method":"test.fail","params":{"text":""}})", R"({"id":"e","error":"request failed"})"},
      {R"({"id":"l","method":"test.fail","params":{"text":")" + std::string(300, 'x') + "\"}}",
       R"({"id":"l","error":")" + std::string(240, 'x') + "\"}"},
      {R"({"id":"c","method":"test.fail","params":{"text":")" + cut + "\"}}",
       R"({"id":"c","error":")" + std::string(238, 'a') + R"(\ufffd\ufffd"})"},
      {R"({"id":"c1","method":"test.fail","params":{"text":")" + cutOne + "\"}}",
       R"({"id":"c1","error":")" + std::string(239, 'a') + R"(\ufffd"})"},
      {R"({"id":"h","method":"test.fail","params":{"text":"<a href=\"x\">&amp;</a>"}})",
       R"({"id":"h","error":"<a href=\"x\">&amp;</a>"})"},
      {R"({"id":"o","method":"test.result","params":{"value":{}}})", R"({"id":"o","result":{}})"},
      {R"({"id":"a","method":"test.result","params":{"value":[]}})", R"({"id":"a","result":[]})"},
      {R"({"id":"z","method":"test.result","params":{"value":null}})", R"({"id":"z"})"},
      {R"({"method":"test.result","params":{"value":1.0}})", R"({"result":1})"},
      {R"({"id":"u","method":"test.result","params":{"value":"\u2028<>&"}})", R"({"id":"u","result":"\u2028<>&"})"},
  };
  Loop loop(b_);
  for (size_t i = 0; i < std::size(cases); i++) {
    ASSERT_TRUE(loop.write(cases[i].first + "\n"));
    ASSERT_TRUE(loop.waitForLines(i + 1)) << cases[i].first;
    std::string line = loop.lines()[i];
    EXPECT_EQ(line, cases[i].second);
    EXPECT_TRUE(ParseJson(line)) << "not JSON text: " << line;
  }
}

TEST_F(LineLoop, ConcurrentRequestsGiveWholeLines) {
  constexpr int kRequests = 200;
  // Every request waits until all of them run at once, so none may wait for
  // another to finish; each answers with a long text that a torn write would
  // split.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  b_.methods.Add("test.together", [&](Bridge&, const Params& p) -> Result<Value> {
    std::unique_lock lk(mu);
    arrived++;
    cv.notify_all();
    if (!cv.wait_for(lk, 30s, [&] { return arrived == kRequests; })) return Fail(Error("not all at once"));
    return SortedObject({{"echo", std::string(20000, static_cast<char>('a' + p.value("n", 0) % 26))}});
  });
  Loop loop(b_);
  for (int i = 0; i < kRequests; i++) {
    ASSERT_TRUE(loop.write(R"({"id":")" + std::to_string(i) + R"(","method":"test.together","params":{"n":)" +
                           std::to_string(i) + "}}\n"));
  }
  loop.closeInput();
  EXPECT_TRUE(loop.finished(60s));
  ASSERT_TRUE(loop.waitForLines(kRequests));
  std::set<std::string> ids;
  for (const auto& line : loop.lines()) {
    auto v = ParseJson(line);
    ASSERT_TRUE(v) << line.substr(0, 100);
    int n = std::stoi(v->at("id").get<std::string>());
    ids.insert(std::to_string(n));
    EXPECT_EQ(v->at("result").at("echo"), std::string(20000, static_cast<char>('a' + n % 26)));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
}

TEST_F(LineLoop, AFileIsReadToItsEndWithEveryRequestAnswered) {
  // A regular file cannot be waited on: it is read at once, and each of its
  // requests still runs on its own, the quick one beside the waiting one.
  char path[] = "/tmp/line-loop-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string text = R"({"id":"w","method":"test.wait"})"
                           "\n"
                           "not json\n\n"
                           R"({"id":"n","method":"test.now"})";  // the last line has no line feed
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ResponseWriter writer(out[1]);
  auto served = std::async(std::launch::async, [&] { serveLines(b_, fd, writer); });
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(R"({"error":"invalid request"})"
                     "\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"({"id":"n","result":{"now":true}})"
                     "\n"),
            std::string::npos)
      << got;
  EXPECT_NE(served.wait_for(100ms), std::future_status::ready)
      << "the end of the file must wait for the running request";
  gate_.open();
  served.wait();
  ::close(out[1]);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_NE(got.find(R"({"id":"w","result":{"waited":true}})"
                     "\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3);
  ::close(out[0]);
  ::close(fd);
}

}  // namespace
}  // namespace holvane::bridge
