// The client with real children: the stand-in bridge program
// (desktop-web/tests/desktop/fake-bridge.mjs, run by node) started through
// posix_spawn, scripted by a scenario file.
#include "bridge_client/spawned_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/command.h"
#include "bridge_client/client.h"
#include "testsupport/temp_dir.h"

namespace holvane::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string standIn() {
  return std::string(std::getenv("HOLVANE_SOURCE_DIR")) + "/desktop-web/tests/desktop/fake-bridge.mjs";
}

class SpawnedBridgeTest : public ::testing::Test {
 protected:
  // The last test sets HOLVANE_FAKE_BRIDGE_EXIT_AFTER for the whole process, so it is cleared here
  // to keep it from the children of whichever test runs next.
  void SetUp() override {
    ::setenv("HOLVANE_FAKE_BRIDGE_LOG", dir_.Join("log").c_str(), 1);
    ::setenv("HOLVANE_FAKE_BRIDGE_SCENARIO", dir_.Join("scenario.json").c_str(), 1);
    ::unsetenv("HOLVANE_FAKE_BRIDGE_EXIT_AFTER");
  }

  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // later call can start a child.
  void scenario(const json& methods) { std::ofstream(dir_.Join("scenario.json")) << json{{"methods", methods}}.dump(); }

  // The stand-in's log: one JSON object per event.
  std::vector<json> events(const std::string& kind) {
    std::ifstream in(dir_.Join("log"));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line);
      if (event["event"] == kind) out.push_back(event);
    }
    return out;
  }

  bool eventually(const std::function<bool()>& probe) {
    // A probe that stays false is given up after 1000 sleeps of 10 ms, so after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (probe()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<BridgeClient> client(const std::string& path) {
    return BridgeClient::Create(std::make_unique<SpawnLauncher>(path));
  }

  // Puts either outcome in one string, so a single comparison checks both whether a call succeeded
  // and what it gave.
  static std::string textOf(const Result<json>& r) { return r ? "ok: " + r->dump() : "error: " + r.error().Text(); }

  // States of this process's children ("S", "Z", …), ps itself left out.
  static std::vector<std::string> childStates() {
    auto out = RunCommand("/bin/ps", {"--ppid", std::to_string(::getpid()), "-o", "stat=,comm="});
    std::vector<std::string> states;
    std::istringstream lines(out ? out->out : "");
    for (std::string state, name; lines >> state >> name;) {
      if (name != "ps") states.push_back(state);
    }
    return states;
  }

  testsupport::TempDir dir_{"hvbridge"};
};

TEST_F(SpawnedBridgeTest, TheFirstCallWritesExactlyItsLine) {
  scenario({{"auth.status", {{"result", {{"authenticated", false}}}}},
            {"devices.list", {{"id", "+003"}, {"result", "odd id"}}}});
  auto bridge = client(standIn());
  EXPECT_EQ(textOf(bridge->Call("auth.status", json::object())), R"(ok: {"authenticated":false})");
  auto lines = events("line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["line"], R"({"id":"1","method":"auth.status","params":{}})");
  // This call takes id 2 though it ends in an error, which makes the next one call 3, and "+003"
  // reads as 3.
  EXPECT_EQ(textOf(bridge->Call("lobbies.list", json::object())),
            "error: no scripted answer for bridge method lobbies.list");
  // Call 3, answered as "+003".
  EXPECT_EQ(textOf(bridge->Call("devices.list", json::object())), R"(ok: "odd id")");
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(SpawnedBridgeTest, WithoutTheProgramEveryCallLooksAgain) {
  scenario({{"auth.status", {{"result", "found"}}}});
  std::string path = dir_.Join("holvane-desktop-bridge");
  auto bridge = client(path);
  EXPECT_EQ(textOf(bridge->Call("auth.status", json::object())), "error: desktop bridge is not installed");
  // The launcher's stat follows the link to a regular file, so the same client's next start gets
  // through.
  ASSERT_EQ(::symlink(standIn().c_str(), path.c_str()), 0);
  EXPECT_EQ(textOf(bridge->Call("auth.status", json::object())), R"(ok: "found")");
}

TEST_F(SpawnedBridgeTest, AProgramThatCannotRunFailsToStart) {
  std::string path = dir_.Join("holvane-desktop-bridge");
  // The file is a regular one, so it passes the launcher's check; mode 0644 has no execute bit, so
  // posix_spawn fails instead. That gives a different error from a missing program.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0644);
  auto bridge = client(path);
  EXPECT_EQ(textOf(bridge->Call("auth.status", json::object())), "error: desktop bridge failed to start");
  // A failed start does not count as a generation.
  EXPECT_EQ(bridge->Generation(), 0u);
}

TEST_F(SpawnedBridgeTest, LinesInPiecesTogetherOrAfterGarbageAreAllAnswered) {
  scenario({
      {"lobbies.list", {{"result", "split"}, {"split", true}}},
      {"rooms.create", {{"result", "held"}, {"hold", true}}},
      {"rooms.delete", {{"result", "with the held one"}, {"delay_ms", 200}}},
      {"messages.list", {{"result", "after garbage"}, {"garbage_before", "warning: not json"}}},
      {"files.list", {{"result", "after 5 MB"}, {"overlong_before", 5'000'000}}},
      {"daemon.snapshot", {{"result", "slow"}, {"delay_ms", 300}}},
      {"daemon.profile", {{"result", "fast"}}},
      {"profiles.lookup", {{"echo", true}}},
  });
  auto bridge = client(standIn());
  EXPECT_EQ(textOf(bridge->Call("lobbies.list", json::object())), R"(ok: "split")");

  auto held = std::async(std::launch::async, [&] { return bridge->Call("rooms.create", json::object()); });
  // The first line was lobbies.list, so a count of 2 shows that rooms.create has reached the child
  // before rooms.delete is sent.
  ASSERT_TRUE(eventually([&] { return events("line").size() == 2; }));
  EXPECT_EQ(textOf(bridge->Call("rooms.delete", json::object())), R"(ok: "with the held one")");
  EXPECT_EQ(textOf(held.get()), R"(ok: "held")");

  EXPECT_EQ(textOf(bridge->Call("messages.list", json::object())), R"(ok: "after garbage")");
  EXPECT_EQ(textOf(bridge->Call("files.list", json::object())), R"(ok: "after 5 MB")");

  // Either call may be written first; answers are matched by id, so each thread gets its own
  // whichever arrives first.
  auto slow = std::async(std::launch::async, [&] { return bridge->Call("daemon.snapshot", json::object()); });
  auto fast = std::async(std::launch::async, [&] { return bridge->Call("daemon.profile", json::object()); });
  EXPECT_EQ(textOf(fast.get()), R"(ok: "fast")");
  EXPECT_EQ(textOf(slow.get()), R"(ok: "slow")");

  json params = {{"user_ids", {"u1", "用户"}}, {"line", "a\u2028b"}};
  EXPECT_EQ(textOf(bridge->Call("profiles.lookup", params)), "ok: " + params.dump());
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(SpawnedBridgeTest, AKilledChildFailsItsCallsAndIsReplacedAndReaped) {
  scenario({{"auth.status", {{"no_answer", true}}}, {"lobbies.list", {{"result", "again"}}}});
  auto bridge = client(standIn());
  auto waiting = std::async(std::launch::async, [&] { return bridge->Call("auth.status", json::object()); });
  // Killing before the line is logged could hit a child that has not yet received the call.
  ASSERT_TRUE(eventually([&] { return events("line").size() == 1; }));
  pid_t first = events("start")[0]["pid"];
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(textOf(waiting.get()), "error: desktop bridge exited");

  EXPECT_EQ(textOf(bridge->Call("lobbies.list", json::object())), R"(ok: "again")");
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["pid"], first);
  // Ids carry on across children: 1 went to the killed child, and its replacement's first line has
  // 2.
  EXPECT_EQ(events("line").back()["line"], R"({"id":"2","method":"lobbies.list","params":{}})");
  // The killed child is reaped, and no child of this process is a zombie.
  std::string proc = "/proc/" + std::to_string(first);
  // An ended child keeps its /proc entry until waitpid collects it. That happens only once the
  // last holder lets the child go, possibly after the failed call has returned, hence the wait.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
  for (const auto& state : childStates()) EXPECT_NE(state[0], 'Z');
}

TEST_F(SpawnedBridgeTest, AWriteToAChildThatHasEndedFailsWithoutEndingTheShell) {
  ::setenv("HOLVANE_FAKE_BRIDGE_EXIT_AFTER", "0", 1);
  SpawnLauncher launcher(standIn());
  auto child = launcher.Start();
  ASSERT_TRUE(child);
  std::atomic<bool> ended = false;
  // ReadOutput returns only when reading the output is over, so it runs on its own thread and its
  // return tells the test that the child has ended.
  std::thread reader([&] {
    (*child)->ReadOutput([](std::string_view) {});
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  // The pipe's reader is gone: EPIPE, not SIGPIPE.
  std::string line(100'000, 'x');
  // At 100,000 bytes the line is larger than Linux's default pipe buffer of 65,536, so the write
  // cannot succeed just by being buffered.
  EXPECT_FALSE((*child)->Write(line));
  reader.join();
}

}  // namespace
}  // namespace holvane::desktop
