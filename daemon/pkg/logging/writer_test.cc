// The runtime log writer: rating, naming, redaction, line assembly, the two
// line forms, and failing destinations (a log file on a full disk).
#include "logging/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "logging/redact.h"
#include "testsupport/full_disk.h"
#include "testsupport/temp_dir.h"

namespace holvane::logging {
namespace {

using namespace std::chrono_literals;

// Keeps what is written; fails the writes whose text contains `failOn`.
class MemoryDestination : public Destination {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (!failOn.empty() && data.find(failOn) != std::string_view::npos) return Fail(Error("disk full"));
    out_.append(data);
    return Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string t = Text();
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(t.substr(start, nl - start));
    }
    EXPECT_EQ(start, t.size()) << "output ends without a line feed";
    return lines;
  }
  std::string failOn;

 private:
  std::mutex mu_;
  std::string out_;
};

class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> Make(std::string_view format, Level min = Level::Info) {
    auto w = Writer::New(dst_, "daemon", format, min, clock_);
    EXPECT_TRUE(w) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }
  std::shared_ptr<MemoryDestination> dst_ = std::make_shared<MemoryDestination>();
  FakeClock clock_;
};

TEST_F(WriterTest, EachMessageIsRatedNamedAndRedacted) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::string token = "hv_" + std::string(20, 'A');
  struct Case {
    std::string msg;
    const char* level;
    const char* event;
    std::string logged;
  };
  const Case cases[] = {
      {"hello", "info", "runtime.log", "hello"},
      {"connect failed: boom", "error", "runtime.log", "connect failed: boom"},
      {"control error: 500", "error", "runtime.log", "control error: 500"},
      {"error reading config", "info", "runtime.log", "error reading config"},
      {"FATAL: no tun", "error", "runtime.log", "FATAL: no tun"},
      {"peer unreachable", "error", "runtime.log", "peer unreachable"},
      {"warning: clock skew", "warn", "runtime.log", "warning: clock skew"},
      {"probe Timeout for abc", "warn", "runtime.log", "probe Timeout for abc"},
      {"path degraded after failed probe", "error", "runtime.log", "path degraded after failed probe"},
      {"Peer upgraded to ICE direct: abc", "info", "network.path.direct", "Peer upgraded to ICE direct: abc"},
      {"relay fallback state applied", "info", "network.path.derp_fallback", "relay fallback state applied"},
      {"path flap on next-hop route", "info", "network.path.flap", "path flap on next-hop route"},
      {"using next-hop abc", "info", "network.path.next_hop", "using next-hop abc"},
      {"device credential exchanged", "info", "auth.device_exchanged", "device credential exchanged"},
      {"device token refreshed", "info", "auth.device_refreshed", "device token refreshed"},
      {"registered peer abc", "info", "network.peer_registered", "registered peer abc"},
      {"auth Bearer " + jwt, "info", "runtime.log", "auth Bearer [REDACTED_JWT]"},
      {"auth BEARER opaque.tok~en-1 done", "info", "runtime.log", "auth BEARER [REDACTED] done"},
      {"GET /x?token=" + token + "&a=1", "info", "runtime.log", "GET /x?token=[REDACTED_DEVICE_TOKEN]\\u0026a=1"},
      {"  padded  \r", "info", "runtime.log", "padded"},
  };
  auto w = Make("json");
  for (const auto& c : cases) ASSERT_TRUE(w->Write(c.msg + "\n"));
  auto lines = dst_->Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(cases[i].msg);
    auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["level"], cases[i].level);
    EXPECT_EQ(j["event"], cases[i].event);
    EXPECT_EQ(j["component"], "daemon");
    EXPECT_NE(lines[i].find("\"msg\":\"" + cases[i].logged + "\""), std::string::npos) << lines[i];
  }
}

TEST_F(WriterTest, JsonLineHasItsFixedForm) {
  auto w = Make(" JSON ");
  ASSERT_TRUE(w->Write("a < b & c\n"));
  // FakeClock starts at a fixed wall time; only the form of "ts" is checked.
  std::string line = dst_->Lines().at(0);
  const std::string head =
      R"({"component":"daemon","event":"runtime.log","level":"info","msg":"a \u003c b \u0026 c","ts":")";
  ASSERT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(head.size() - 1), "\"" + FormatTimestamp(clock_.WallNow()) + "\"}");
}

TEST_F(WriterTest, TextLineIsTheRedactedMessageAlone) {
  auto w = Make("Text");
  ASSERT_TRUE(w->Write("token=abc failed\n"));
  ASSERT_TRUE(w->Write("plain\n"));
  EXPECT_EQ(dst_->Text(), "token=[REDACTED] failed\nplain\n");
}

TEST_F(WriterTest, LinesAreAssembledAcrossWrites) {
  auto w = Make("text");
  auto n = w->Write("first ha");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(dst_->Text(), "");
  ASSERT_TRUE(w->Write("lf\nsecond\n\n   \nthird"));
  EXPECT_EQ(dst_->Text(), "first half\nsecond\n");
  ASSERT_TRUE(w->Write(" bearer xyz\n"));
  EXPECT_EQ(dst_->Text(), "first half\nsecond\nthird bearer [REDACTED]\n");
}

TEST_F(WriterTest, MinimumLevelDropsLowerLines) {
  struct Case {
    Level min;
    const char* kept;
  };
  const Case cases[] = {
      {Level::Debug, "fine\nslow timeout\nsend failed\n"},
      {Level::Info, "fine\nslow timeout\nsend failed\n"},
      {Level::Warn, "slow timeout\nsend failed\n"},
      {Level::Error, "send failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(LevelString(c.min));
    dst_ = std::make_shared<MemoryDestination>();
    auto w = Make("text", c.min);
    ASSERT_TRUE(w->Write("fine\nslow timeout\nsend failed\n"));
    EXPECT_EQ(dst_->Text(), c.kept);
  }
}

// A refused line is lost and said, and the lines after it in the same
// write are written then, not at the next: a destination that keeps
// failing leaves nothing waiting. A refusal after a line went through is
// said again.
TEST_F(WriterTest, AFailedLineIsLostAndTheRestOfTheWriteGoesOut) {
  auto w = Make("text");
  dst_->failOn = "bad";
  auto r = w->Write("one\nbad\nthree\nbad again\nfive\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");
  const std::string said = "log write failed: disk full (lines are lost until a write succeeds; said once)\n";
  EXPECT_EQ(dst_->Text(), "one\n" + said + "three\n" + said + "five\n");
  dst_->failOn.clear();
  ASSERT_TRUE(w->Write("six\n"));
  EXPECT_EQ(dst_->Text(), "one\n" + said + "three\n" + said + "five\nsix\n");
}

// The daemon's two outputs, standard error and the log file, on real
// descriptors: the one that fails is said once, on the other, which keeps
// every line; said again only when writes failed anew after one went
// through.
class LogOutputs : public ::testing::Test {
 protected:
  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
  static std::string said(const std::string& cause) {
    return "log write failed: " + cause + " (lines are lost until a write succeeds; said once)";
  }
  testsupport::TempDir tmp_{"hvlog"};
  FakeClock clock_;
};

TEST_F(LogOutputs, ALogFileOnAFullDiskIsSaidOnceOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  auto disk = testsupport::FullDisk::Mount(tmp_.Join("disk"));
  ASSERT_TRUE(disk) << disk.error().Text();
  const std::string path = (*disk)->Join("daemon.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  auto stderrSide = std::make_shared<MemoryDestination>();
  auto w = Writer::New(std::make_shared<TeeDestination>(std::vector<std::shared_ptr<Destination>>{
                           stderrSide, std::make_shared<FdDestination>(fd, path)}),
                       "daemon", "text", Level::Error, clock_);
  ASSERT_TRUE(w);
  const std::string full = said("write " + path + ": no space left on device");

  ASSERT_TRUE((*disk)->Fill());
  for (const char* line : {"one failed\n", "two failed\n", "three failed\n"}) EXPECT_FALSE((*w)->Write(line));
  EXPECT_EQ(stderrSide->Lines(), (std::vector<std::string>{"one failed", full, "two failed", "three failed"}));

  (*disk)->Drain();
  ASSERT_TRUE((*w)->Write("four failed\n"));
  ASSERT_TRUE((*disk)->Fill());
  // Past the rest of the page that the file's last line began, which a
  // full tmpfs still takes.
  const std::string five = "five failed " + std::string(8192, '5'), six = "six failed " + std::string(8192, '6');
  for (const auto& line : {five, six}) EXPECT_FALSE((*w)->Write(line + "\n"));
  EXPECT_EQ(stderrSide->Lines(), (std::vector<std::string>{"one failed", full, "two failed", "three failed",
                                                           "four failed", five, full, six}));
  ::close(fd);
  std::string content = ReadWholeFile(path).value_or("<unread>");
  EXPECT_EQ(content.substr(0, 12), "four failed\n");
  EXPECT_LT(content.size(), 12 + five.size()) << "the file took a line of the full disk whole";
}

TEST_F(LogOutputs, AStandardErrorThatFailsCostsTheLogFileNoLine) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto file = std::make_shared<MemoryDestination>();
  auto w = Writer::New(std::make_shared<TeeDestination>(std::vector<std::shared_ptr<Destination>>{
                           std::make_shared<FdDestination>(full, "standard error"), file}),
                       "daemon", "text", Level::Info, clock_);
  ASSERT_TRUE(w);
  auto r = (*w)->Write("one\ntwo\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write standard error: no space left on device");
  ASSERT_FALSE((*w)->Write("three\n"));
  ::close(full);
  EXPECT_EQ(file->Lines(),
            (std::vector<std::string>{"one", said("write standard error: no space left on device"), "two", "three"}));
}

TEST_F(WriterTest, ConcurrentWritersNeverInterleave) {
  auto w = Make("text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Every caller writes whole messages, as the daemon's logger does.
      for (int i = 0; i < 200; i++) ASSERT_TRUE(w->Write(fmt::format("writer {} line {}\n", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = dst_->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(l.rfind("writer ", 0) == 0 && l.find(" line ") != std::string::npos) << l;
}

TEST(WriterConfig, FormatAndLevelNames) {
  auto dst = std::make_shared<MemoryDestination>();
  for (const char* ok : {"", "json", " Json\t", "text", "TEXT"})
    EXPECT_TRUE(Writer::New(dst, "d", ok, Level::Info)) << ok;
  auto bad = Writer::New(dst, "d", " XML ", Level::Info);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid log format \"xml\" (want json or text)");
  EXPECT_EQ((*Writer::New(dst, "d", "", Level::Info))->Format(), "json");

  const std::pair<const char*, Level> levels[] = {
      {"", Level::Info},     {"info", Level::Info},    {" DEBUG ", Level::Debug},
      {"warn", Level::Warn}, {"Warning", Level::Warn}, {"error\n", Level::Error},
  };
  for (const auto& [text, level] : levels) {
    auto l = ParseLevel(text);
    ASSERT_TRUE(l) << text;
    EXPECT_EQ(*l, level) << text;
  }
  auto badLevel = ParseLevel(" verbose");
  ASSERT_FALSE(badLevel);
  EXPECT_EQ(badLevel.error().Text(), "invalid log level \" verbose\" (want debug, info, warn, or error)");

  EXPECT_EQ(LevelString(Level::Warn), "warn");
  EXPECT_EQ(LevelString(static_cast<Level>(42)), "info");
}

TEST(Timestamp, IsRfc3339InUtcWithTrimmedFraction) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'714'564'800'000'000'000, "2024-05-01T12:00:00Z"},
      {1'714'564'800'500'000'000, "2024-05-01T12:00:00.5Z"},
      {1'714'564'800'000'000'001, "2024-05-01T12:00:00.000000001Z"},
      {1'714'564'800'123'456'780, "2024-05-01T12:00:00.12345678Z"},
  };
  for (const auto& [ns, want] : cases) {
    EXPECT_EQ(FormatTimestamp(WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)))),
              want);
  }
}

TEST(Redact, FourRulesInOrder) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"tok hv_abcdefghijklmnop end", "tok [REDACTED_DEVICE_TOKEN] end"},
      {"tok hv_abcdefghijklmno end", "tok hv_abcdefghijklmno end"},  // 15 characters: not a token
      {"xhv_abcdefghijklmnopq", "xhv_abcdefghijklmnopq"},            // no word boundary before it
      {"hv_abcdefghijklmnop-", "[REDACTED_DEVICE_TOKEN]-"},          // the boundary falls before the hyphen
      {"a hv_0123456789abcdef_x, b hv_ZZZZZZZZZZZZZZZZ", "a [REDACTED_DEVICE_TOKEN], b [REDACTED_DEVICE_TOKEN]"},
      {"jwt " + jwt + ".sig rest", "jwt [REDACTED_JWT] rest"},
      {"jwt " + jwt, "jwt [REDACTED_JWT]"},
      {"eyJshort.x", "eyJshort.x"},
      {"Authorization: Bearer " + jwt, "Authorization: Bearer [REDACTED_JWT]"},
      {"bearer\t\tabc.def~g-h_i rest", "bearer\t\t[REDACTED] rest"},
      {"BeArEr", "BeArEr"},
      {"?TOKEN=abc&Token=def", "?TOKEN=[REDACTED]&Token=[REDACTED]"},
      {"token=hv_abcdefghijklmnopqr", "token=[REDACTED_DEVICE_TOKEN]"},
      {"token=", "token="},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace holvane::logging
