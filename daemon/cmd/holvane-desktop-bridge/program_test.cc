// The real holvane-desktop-bridge binary, driven through its standard
// streams as the desktop application drives it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace holvane::bridge {
namespace {

using testsupport::ChildProcess;
using testsupport::Stdin;
using namespace std::chrono_literals;

// The home and XDG directories lie in a temporary directory that each test gets anew, so paths the
// bridge derives from them stay apart from the user's own files and from other tests.
class BridgeProgram : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
    std::map<std::string, std::string> env = {
        {"HOME", tmp_.Path()},
        {"XDG_STATE_HOME", tmp_.Join("state")},
        {"XDG_CONFIG_HOME", tmp_.Join("config")},
        {"XDG_RUNTIME_DIR", tmp_.Path()},
    };
    return std::make_unique<ChildProcess>(BRIDGE_PATH, args, env, Stdin::kPipe);
  }

  testsupport::TempDir tmp_{"bridge-test"};
};

// A request line whose "pad" member makes the line (with its line feed)
// exactly `total` bytes long.
std::string paddedLine(const std::string& id, size_t total) {
  std::string head = R"({"id":")" + id + R"(","method":"x","pad":")";
  std::string tail = "\"}\n";
  // total must be at least the length of head and tail, or the unsigned subtraction wraps. For the
  // id "max" and 1048576 bytes, head has 32 and tail 3, which leaves 1048541 letters of padding.
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// One process gets all the cases in turn, so this also shows that a bad line does not stop the
// ones after it.
TEST_F(BridgeProgram, AnswersEachLineAsTheProtocolSays) {
  struct Case {
    std::string line;
    std::string want;  // empty: no answer
  };
  // A line that fails to parse is answered without an id, even where one could be read, as in
  // {"id":"7"} {}. Wrong parameters keep the id and are judged before the method name: "x" with 5
  // gives "invalid parameters", not "unsupported bridge method". Null and "" pass as parameters.
  // Method names match exactly, with case and blanks.
  const Case cases[] = {
      {"", ""},
      {" \t \t", ""},
      {"\r", ""},
      {"{}", R"({"error":"unsupported bridge method"})"},
      {R"({"id":"3"})", R"({"id":"3","error":"unsupported bridge method"})"},
      {R"(  {"id":"3b","method":null,"id2":7}  )"
       "\r",
       R"({"id":"3b","error":"unsupported bridge method"})"},
      {R"({"id":3,"method":"auth.status"})", R"({"error":"invalid request"})"},
      {R"({"id":"5","method":5})", R"({"error":"invalid request"})"},
      {R"([{"id":"6"}])", R"({"error":"invalid request"})"},
      {R"("text")", R"({"error":"invalid request"})"},
      {R"({"id":"7"} {})", R"({"error":"invalid request"})"},
      {R"({"id":"8"}x)", R"({"error":"invalid request"})"},
      {"{\"id\":\"9\xff\"}", R"({"error":"invalid request"})"},
      {"nonsense", R"({"error":"invalid request"})"},
      {R"({"id":"10","method":"daemon.snapshot","params":[]})", R"({"id":"10","error":"invalid parameters"})"},
      {R"({"id":"11","method":"x","params":5})", R"({"id":"11","error":"invalid parameters"})"},
      {R"({"id":"12","method":"x","params":"x"})", R"({"id":"12","error":"invalid parameters"})"},
      {R"({"id":"13","method":"x","params":true})", R"({"id":"13","error":"invalid parameters"})"},
      {R"({"id":"14","method":"x","params":null})", R"({"id":"14","error":"unsupported bridge method"})"},
      {R"({"id":"15","method":"x","params":""})", R"({"id":"15","error":"unsupported bridge method"})"},
      {R"({"id":"16","method":"x","params":{"a":[1]}})", R"({"id":"16","error":"unsupported bridge method"})"},
      {R"({"id":"17","method":"AUTH.STATUS"})", R"({"id":"17","error":"unsupported bridge method"})"},
      {R"({"id":"18","method":"auth.status "})", R"({"id":"18","error":"unsupported bridge method"})"},
      {R"({"id":"<&>","method":"x"})", R"({"id":"<&>","error":"unsupported bridge method"})"},
      {R"({"id":"19","method":"x"})", R"({"id":"19","error":"unsupported bridge method"})"},
  };
  auto p = start();
  size_t answers = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(p->Write(c.line + "\n"));
    // Nothing to wait for here; a stray answer would upset the count checked after the input is
    // closed.
    if (c.want.empty()) continue;
    // Each answer is awaited before the next line is sent. Requests run on threads of their own,
    // so otherwise the last line of output might belong to another case.
    ASSERT_TRUE(p->WaitForLines(++answers)) << c.line << "\n" << p->Output();
    EXPECT_EQ(p->StdoutLines().back(), c.want) << c.line;
  }
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  // Counted after the process has ended, when no further answer can arrive.
  EXPECT_EQ(p->StdoutLines().size(), answers) << p->Stdout();
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(BridgeProgram, ServesLinesUpToOneMebibyteWithTheLineFeed) {
  auto p = start();
  // 70000 bytes are more than the 64 KiB a Linux pipe holds by default, so that line arrives in
  // pieces. 1048576 is the longest line allowed, its line feed included.
  for (auto [id, size] : {std::pair{"70k", 70000u}, {"max", 1048576u}}) {
    ASSERT_TRUE(p->Write(paddedLine(id, size)));
  }
  ASSERT_TRUE(p->WaitForLines(2)) << p->Output();
  // A last line without its line feed is still served.
  ASSERT_TRUE(p->Write(R"({"id":"last"})"));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  std::vector<std::string> want = {R"({"id":"70k","error":"unsupported bridge method"})",
                                   R"({"id":"max","error":"unsupported bridge method"})",
                                   R"({"id":"last","error":"unsupported bridge method"})"};
  auto got = p->StdoutLines();
  // The requests run at the same time and may be answered in any order, so both lists are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(BridgeProgram, ALongerLineEndsTheInputUnanswered) {
  auto p = start();
  ASSERT_TRUE(p->Write(R"({"id":"before"})"
                       "\n"));
  // With this answer already out, any further output could come only from the long line or the
  // request behind it.
  ASSERT_TRUE(p->WaitForLines(1));
  // Standard input stays open: the bridge ends on its own. It stops reading
  // after the first mebibyte and exits, so the end of this write may meet a
  // closed pipe (EPIPE) or not, as the scheduler has it: its result says
  // nothing about the bridge.
  (void)p->Write(paddedLine("over", 1048577) + R"({"id":"after"})"
                                               "\n");
  // A line that is too long counts as an ordinary end of input: the status is 0 and there is no
  // error line.
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(), R"({"id":"before","error":"unsupported bridge method"})"
                         "\n");
}

// Unlike in the test above, the write must fail here. Past the first mebibyte, 951424 of the
// letters remain, far more than a pipe holds by default, so the write is still under way when the
// bridge exits and closes its end.
TEST_F(BridgeProgram, AHugeLineIsNeverReadWhole) {
  auto p = start();
  // The bridge stops after its first mebibyte and exits, so most of the two
  // million bytes are never taken from the pipe.
  EXPECT_FALSE(p->Write(std::string(2000000, 'a') + "\n" +
                        R"({"id":"after"})"
                        "\n"));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(BridgeProgram, ClosedStandardOutputNeitherKillsNorStopsIt) {
  auto p = start();
  ASSERT_TRUE(p->Write(R"({"id":"1"})"
                       "\n"));
  // One answer first shows that the bridge is up and able to write before its output is closed.
  ASSERT_TRUE(p->WaitForLines(1));
  p->CloseStdout();
  // Each round has one line that parses and one that does not, so both kinds of answer meet the
  // closed pipe. That the writes succeed shows that the bridge goes on reading.
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(p->Write(R"({"id":"more"})"
                         "\n[]\n"));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);  // not 128 + SIGPIPE
}

// Status 2 means that the text was no valid request. A request that was read but refused still
// ends with 0, so a caller must look at the output for the error. The cases also cover the three
// spellings of the option: a separate argument, "=" and a double dash.
TEST_F(BridgeProgram, OnceAnswersOneRequest) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"-once", R"({"id":"1","method":"nope"})"},
       0,
       R"({"id":"1","error":"unsupported bridge method"})"
       "\n"},
      {{"-once", R"( {"id":"2","params":[]} )"},
       0,
       R"({"id":"2","error":"invalid parameters"})"
       "\n"},
      {{"-once=nonsense"},
       2,
       R"({"error":"invalid request"})"
       "\n"},
      {{"--once", R"({"id":1})"},
       2,
       R"({"error":"invalid request"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    // Standard input is still open at this point: with -once the bridge exits without waiting for
    // it to end.
    EXPECT_EQ(p->Wait(), c.status) << c.args.back();
    EXPECT_EQ(p->Stdout(), c.out) << c.args.back();
  }
}

TEST_F(BridgeProgram, UnknownOptionPrintsUsage) {
  auto p = start({"-bogus"});
  EXPECT_EQ(p->Wait(), 2);
  // The usage text goes to standard error, which keeps standard output for response lines. The
  // status is 2, as for an invalid -once request, but there no error line is missing from the
  // output.
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_NE(p->Stderr().find("flag provided but not defined: -bogus"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("execute one JSON request and exit"), std::string::npos) << p->Stderr();
}

}  // namespace
}  // namespace holvane::bridge
