/*
 * Drives a BridgeClient against a bridge held in memory and a clock moved by hand, so that child
 * ends, refused writes and thirty-second time-outs happen when a test asks for them. A call mostly
 * runs on its own thread while the test thread plays the child: it takes the request line, emits a
 * response and collects the outcome from the future. Taking the line first matters, because the
 * client registers a call before writing it, so an answer sent afterwards finds its waiter. Each
 * test closes by ending the children and waiting for their readers to release the client.
 */
#include "bridge_client/client.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "bridge_client/errors.h"
#include "bridge_client/testing.h"

namespace holvane::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BridgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = BridgeClient::Create(bridge_->Launcher(), clock_); }
  void TearDown() override { settle(bridge_, client_); }

  // Ends every child and waits for their readers, which hold the client, to
  // let it go: nothing of a test runs on after it.
  static void settle(const std::shared_ptr<MemoryBridge>& bridge, const std::shared_ptr<BridgeClient>& client) {
    bridge->EndAll();
    // The readers are detached threads and cannot be joined, so the reference each one holds is
    // the sign that it still runs. A count of one is the caller's own pointer.
    EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
  }

  // Starts a call on a thread of its own, as the shell does.
  std::future<Result<json>> call(std::string method, json params = json::object()) {
    // The method and params are captured by value, because the call may start after this function
    // has returned.
    return std::async(std::launch::async, [this, method, params] { return client_->Call(method, params); });
  }

  // One call on child n, answered at once; gives that child.
  std::shared_ptr<MemoryChild> answered(const std::string& method, size_t n = 1) {
    auto pending = call(method);
    auto child = bridge_->Child(n);
    json line = parsed(child->NextLine());
    // The id is copied from the request, so the helper works whatever number the client has
    // reached.
    child->Emit(json{{"id", line["id"]}, {"result", "warm"}}.dump());
    EXPECT_TRUE(pending.get());
    return child;
  }

  static json parsed(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value());
    // A missing line gives JSON null, so the test fails at the expectation above and goes on
    // instead of parsing nothing.
    return line ? json::parse(*line) : json();
  }

  static bool eventually(const std::function<bool()>& probe) {
    // Up to 1000 probes 10 ms apart, so about ten seconds of real time; the fake clock plays no
    // part here.
    for (int i = 0; i < 1000; ++i) {
      if (probe()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The prefix keeps a result and an error apart even when their texts agree; a string result also
  // keeps its JSON quotation marks.
  static std::string textOf(const Result<json>& r) { return r ? "ok: " + r->dump() : "error: " + r.error().Text(); }

  std::shared_ptr<MemoryBridge> bridge_ = std::make_shared<MemoryBridge>();
  // Declared before client_, so it is destroyed after it: the client keeps a reference to the
  // clock, not a copy.
  FakeClock clock_;
  std::shared_ptr<BridgeClient> client_;
};

TEST_F(BridgeClientTest, TheFirstCallStartsTheChildAndCarriesIdOne) {
  // Creating the client in SetUp starts nothing; the child comes with the first call.
  EXPECT_EQ(bridge_->Started(), 0u);
  auto status = call("auth.status");
  auto child = bridge_->Child(1);
  ASSERT_NE(child, nullptr);
  // The whole line is compared, line feed included, which also fixes the order of the members and
  // the id being a string.
  EXPECT_EQ(child->NextLine(), std::optional<std::string>(R"({"id":"1","method":"auth.status","params":{}})"
                                                          "\n"));
  child->Emit(R"({"id":"1","result":{"authenticated":false}})"
              "\n");
  EXPECT_EQ(textOf(status.get()), R"(ok: {"authenticated":false})");
  EXPECT_EQ(client_->Generation(), 1u);
}

TEST_F(BridgeClientTest, ConcurrentCallsTakeConsecutiveIdsAndOutOfOrderAnswersFindTheirCalls) {
  std::vector<std::future<Result<json>>> calls;
  for (const char* method : {"lobbies.list", "daemon.snapshot", "messages.list"}) calls.push_back(call(method));
  auto child = bridge_->Child(1);
  std::map<std::string, std::string> methodById;
  // The calls race for their ids, so which method got which id is read from the lines and not
  // assumed.
  for (int i = 0; i < 3; ++i) {
    json line = parsed(child->NextLine());
    methodById[line["id"]] = line["method"];
  }
  EXPECT_EQ(methodById.size(), 3u);
  EXPECT_TRUE(methodById.count("1") && methodById.count("2") && methodById.count("3"));
  // Each answer carries the method name sent under its id. A call that received another call's
  // answer would therefore show the wrong name below.
  for (std::string id : {"3", "1", "2"}) child->Emit(json{{"id", id}, {"result", methodById[id]}}.dump() + "\n");
  EXPECT_EQ(textOf(calls[0].get()), R"(ok: "lobbies.list")");
  EXPECT_EQ(textOf(calls[1].get()), R"(ok: "daemon.snapshot")");
  EXPECT_EQ(textOf(calls[2].get()), R"(ok: "messages.list")");
  // The lock is held across the start, so calls that arrive together share the one child.
  EXPECT_EQ(bridge_->Started(), 1u);
}

TEST_F(BridgeClientTest, ResponsesFindTheirCallByTheIdRule) {
  struct Case {
    json id;
    bool answers;
  };
  // The call waiting is always id 1 (a new client each round).
  for (const auto& c :
       {Case{"1", true}, Case{"+1", true}, Case{"0001", true}, Case{"-1", false}, Case{"1.0", false}, Case{" 1", false},
        Case{"", false}, Case{1, false}, Case{"++1", false}, Case{"1 ", false}, Case{nullptr, false}}) {
    // A new client makes the next id 1 again, the value the accepted spellings "1", "+1" and
    // "0001" all stand for.
    auto bridge = std::make_shared<MemoryBridge>();
    auto client = BridgeClient::Create(bridge->Launcher(), clock_);
    auto pending = std::async(std::launch::async, [&] { return client->Call("auth.status", json::object()); });
    auto child = bridge->Child(1);
    child->NextLine();
    child->Emit(json{{"id", c.id}, {"result", "answered"}}.dump() + "\n");
    if (c.answers) {
      EXPECT_EQ(textOf(pending.get()), R"(ok: "answered")") << c.id.dump();
    } else {
      // An ignored answer leaves the call asleep. The clock may move only once the call is
      // sleeping, or the advance could pass before its wait begins.
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(kBridgeReplyTimeout);
      EXPECT_EQ(textOf(pending.get()), "error: desktop bridge timed out") << c.id.dump();
    }
    settle(bridge, client);
  }
}

TEST_F(BridgeClientTest, AnErrorTextWinsAndAnEmptyOneDoesNot) {
  struct Case {
    json response;
    std::string want;
  };
  // In order: an empty error yields to the result, neither member gives null, a text error beats a
  // result, a number as error is ignored, and text beyond ASCII and angle brackets arrive
  // unchanged.
  const Case cases[] = {
      {{{"error", ""}, {"result", {{"ok", true}}}}, R"(ok: {"ok":true})"},
      {json::object(), "ok: null"},
      {{{"error", "invite expired"}, {"result", 1}}, "error: invite expired"},
      {{{"error", 5}, {"result", 2}}, "ok: 2"},
      {{{"error", "\u6ca1\u6709 <b>"}}, "error: \u6ca1\u6709 <b>"},
  };
  for (const auto& c : cases) {
    auto pending = call("lobbies.join", {{"code", "x"}});
    auto child = bridge_->Child(1);
    json line = parsed(child->NextLine());
    json response = c.response;
    // One client and child serve all the cases, so the id rises from 1 to 5 and has to be taken
    // from each request.
    response["id"] = line["id"];
    child->Emit(response.dump() + "\n");
    EXPECT_EQ(textOf(pending.get()), c.want) << c.response.dump();
  }
}

TEST_F(BridgeClientTest, WhenTheChildEndsEveryWaitingCallFailsAtOnceAndIdsGoOnOnTheNextChild) {
  std::vector<std::future<Result<json>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(call("daemon.snapshot"));
  auto child = bridge_->Child(1);
  // All three requests are taken before the child ends. A call still on its way at that moment
  // could start a second child instead of failing with this one.
  for (int i = 0; i < 3; ++i) child->NextLine();
  child->End();
  for (auto& c : calls) EXPECT_EQ(textOf(c.get()), "error: desktop bridge exited");
  // The reader kills the child before it fails the waiting calls, so this already holds once their
  // futures are ready.
  EXPECT_TRUE(child->Killed());

  auto next = call("daemon.snapshot");
  auto child2 = bridge_->Child(2);
  ASSERT_NE(child2, nullptr);
  // Ids 1 to 3 went to the first child. The counter belongs to the client and is not reset for a
  // new child.
  EXPECT_EQ(parsed(child2->NextLine())["id"], "4");
  child2->Emit(R"({"id":"4","result":true})");
  EXPECT_EQ(textOf(next.get()), "ok: true");
  EXPECT_EQ(client_->Generation(), 2u);
}

TEST_F(BridgeClientTest, AFailedFirstWriteIsWrittenAgainOnANewChildUnderANewId) {
  auto child1 = answered("auth.status");
  // The child has just died: its reader has not noticed, its pipe refuses.
  child1->FailWrites();

  auto retried = call("lobbies.list");
  auto child2 = bridge_->Child(2);
  ASSERT_NE(child2, nullptr);
  // Id 1 went to the warm-up call and id 2 to the refused write, so the second attempt carries id
  // 3.
  EXPECT_EQ(child2->NextLine(), std::optional<std::string>(R"({"id":"3","method":"lobbies.list","params":{}})"
                                                           "\n"));
  // The failed write itself makes the call kill the first child, before it starts the second; no
  // reader has to notice the end.
  EXPECT_TRUE(child1->Killed());
  child2->Emit(R"({"id":"3","result":{"lobbies":[]}})");
  EXPECT_EQ(textOf(retried.get()), R"(ok: {"lobbies":[]})");
  EXPECT_EQ(client_->Generation(), 2u);
}

TEST_F(BridgeClientTest, TwoFailedWritesFailTheCall) {
  bridge_->FailWritesOfNewChildren();
  // Called on the test's own thread, since nothing here waits for an answer: both writes are
  // refused at once.
  EXPECT_EQ(textOf(client_->Call("lobbies.list", json::object())), "error: desktop bridge failed");
  ASSERT_EQ(bridge_->Started(), 2u);
  EXPECT_TRUE(bridge_->Child(1)->Killed());
  EXPECT_TRUE(bridge_->Child(2)->Killed());
  // Each of the two attempts allowed by kBridgeMaxAttempts started a child and used up an id.
  EXPECT_EQ(client_->LastId(), 2u);
}

TEST_F(BridgeClientTest, ATimedOutCallLeavesTheChildAndItsLateAnswerIsDropped) {
  auto slow = call("files.upload", {{"room_id", "r"}, {"path", "/tmp/big"}});
  auto child = bridge_->Child(1);
  child->NextLine();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One millisecond short of the limit, 29.999 seconds, the call must still be waiting. The 50 ms
  // below are real time, giving a wrong early return the chance to show.
  clock_.Advance(kBridgeReplyTimeout - 1ms);
  EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  EXPECT_EQ(textOf(slow.get()), "error: desktop bridge timed out");
  EXPECT_FALSE(child->Killed());

  // The timed-out call removed its entry for id 1 before returning, so this answer finds nobody.
  // It is emitted ahead of the answer to id 2, which must still get through.
  child->Emit(R"({"id":"1","result":{"file_id":"late"}})");
  auto next = call("lobbies.list");
  EXPECT_EQ(parsed(child->NextLine())["id"], "2");
  child->Emit(R"({"id":"2","result":"on time"})");
  EXPECT_EQ(textOf(next.get()), R"(ok: "on time")");
  EXPECT_EQ(bridge_->Started(), 1u);
}

TEST_F(BridgeClientTest, AnOlderChildsReaderChangesNothing) {
  auto waiting = call("auth.status");  // id 1, on the first child
  auto child1 = bridge_->Child(1);
  child1->NextLine();
  child1->FailWrites();
  auto retried = call("lobbies.list");  // id 2 fails on the first child, id 3 goes to the second
  auto child2 = bridge_->Child(2);
  ASSERT_NE(child2, nullptr);
  EXPECT_EQ(parsed(child2->NextLine())["id"], "3");

  // The first child's output ends only now, after the second started.
  child1->End();
  // The generation is now 2, so the first reader, started with 1, must leave the second child and
  // the pending calls alone when it finishes.
  child2->Emit(R"({"id":"3","result":"second"})");
  EXPECT_EQ(textOf(retried.get()), R"(ok: "second")");
  EXPECT_FALSE(child2->Killed());
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  // The first call can now end only by its time-out, or when the current
  // child ends.
  child2->End();
  // Call 1 stayed in the pending map when its child was replaced, and the current child's reader
  // fails whatever is in that map.
  EXPECT_EQ(textOf(waiting.get()), "error: desktop bridge exited");
}

TEST_F(BridgeClientTest, OnlyTheFortyTwoMethodsPassAndOthersStartNothing) {
  for (const char* method : {"Auth.status", "auth.status ", " auth.status", "", "auth.statu", "auth.status\n",
                             "bridge_call", "auth", "files.open"}) {
    EXPECT_EQ(textOf(client_->Call(method, json::object())), "error: unsupported bridge method") << method;
  }
  // The explicit length of 12 keeps the final NUL in the string; without it the 11 characters left
  // would be an allowed name.
  EXPECT_EQ(textOf(client_->Call(std::string("auth.status\0", 12), json::object())),
            "error: unsupported bridge method");
  // The name is checked before anything else in Call, so the launcher is not asked and no id is
  // used.
  EXPECT_EQ(bridge_->Attempts(), 0);
  EXPECT_EQ(client_->LastId(), 0u);

  EXPECT_EQ(kAllowedBridgeMethods.size(), 42u);
  // A set drops duplicates, so an equal size shows that the 42 names are all different.
  EXPECT_EQ(std::set<std::string_view>(kAllowedBridgeMethods.begin(), kAllowedBridgeMethods.end()).size(), 42u);
  for (auto method : kAllowedBridgeMethods) EXPECT_TRUE(IsAllowedBridgeMethod(method)) << method;
}

TEST_F(BridgeClientTest, WithoutABridgeEveryCallLooksAgain) {
  bridge_->FailStarts(kErrBridgeNotInstalled);
  EXPECT_EQ(textOf(client_->Call("auth.status", json::object())), "error: desktop bridge is not installed");
  EXPECT_EQ(textOf(client_->Call("auth.status", json::object())), "error: desktop bridge is not installed");
  bridge_->FailStarts(kErrBridgeFailedToStart);
  EXPECT_EQ(textOf(client_->Call("auth.status", json::object())), "error: desktop bridge failed to start");
  // One launcher attempt for each call: a failed start is not remembered, and it is not retried
  // within the call as a failed write is.
  EXPECT_EQ(bridge_->Attempts(), 3);
  // The generation and the id advance only after a successful start, so the first working call
  // below still gets 1 for both.
  EXPECT_EQ(client_->Generation(), 0u);
  EXPECT_EQ(client_->LastId(), 0u);

  bridge_->FailStarts(std::nullopt);
  auto installed = call("auth.status");
  auto child = bridge_->Child(1);
  EXPECT_EQ(parsed(child->NextLine())["id"], "1");
  child->Emit(R"({"id":"1","result":{}})");
  EXPECT_TRUE(installed.get());
  EXPECT_EQ(client_->Generation(), 1u);
}

TEST_F(BridgeClientTest, ALineUpToTheBridgesLimitIsWrittenAndOneByteMoreIsRefused) {
  auto child = answered("auth.status");

  // {"id":"2","method":"messages.send","params":{"content":"…"}} and a line feed.
  const size_t frame = std::string(R"({"id":"2","method":"messages.send","params":{"content":""}})"
                                   "\n")
                           .size();
  // The frame is 60 bytes, so the content is 1048576 - 60 = 1048516 bytes. An x needs no escape
  // and adds exactly one byte to the line.
  std::string content(kMaxRequestLineBytes - frame, 'x');
  auto fits = call("messages.send", {{"content", content}});
  auto line = child->NextLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), kMaxRequestLineBytes);
  child->Emit(R"({"id":"2","result":"sent"})");
  EXPECT_EQ(textOf(fits.get()), R"(ok: "sent")");

  // The next id, 3, is also one digit wide, so the single extra x is what takes the line over the
  // limit.
  EXPECT_EQ(textOf(client_->Call("messages.send", {{"content", content + "x"}})), "error: bridge request too large");
  EXPECT_TRUE(child->NothingWritten());
  // A refusal for size is not a failed write: the child stays, and so does the last id.
  EXPECT_FALSE(child->Killed());
  EXPECT_EQ(client_->LastId(), 2u);
  // Far too large: refused before any child would start.
  auto fresh = std::make_shared<MemoryBridge>();
  auto client = BridgeClient::Create(fresh->Launcher(), clock_);
  EXPECT_EQ(textOf(client->Call("messages.send", {{"content", std::string(2 * kMaxRequestLineBytes, 'y')}})),
            "error: bridge request too large");
  // The size is first measured with id 0, ahead of the start, so even a client without a child
  // refuses such a call.
  EXPECT_EQ(fresh->Attempts(), 0);
  settle(fresh, client);
}

}  // namespace
}  // namespace holvane::desktop
