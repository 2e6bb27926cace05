#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "control/client.h"
#include "testsupport/control_plane.h"
#include "testsupport/refused_port.h"

namespace holvane::control {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::ControlPlane;
using testsupport::HttpServer;
using testsupport::RefusedPort;
using testsupport::Reply;
using testsupport::TestCA;
using Event = ControlPlane::SignalEvent;

std::string peerKeyText(char fill) { return Base64Encode(std::string(32, fill)); }

const std::string kKeyA = peerKeyText('\xfb');  // "+/v7...=": every character a query must escape
const std::string kKeyB = peerKeyText('b');

TEST(SignalURL, ReplacesSchemeAndPathAndKeepsTheQuery) {
  struct Case {
    std::string control, room, token, want;
  };
  // kKeyA is "+/v7" ten times and "+/s=".
  std::string pk;
  for (int i = 0; i < 10; i++) pk += "%2B%2Fv7";
  pk += "%2B%2Fs%3D";
  const Case cases[] = {
      {"https://control.example/base", "net-1", "tok",
       "wss://control.example/api/signal/net-1?pk=" + pk + "&token=tok"},
      {"http://127.0.0.1:8080/x/", "n", "", "ws://127.0.0.1:8080/api/signal/n?pk=" + pk},
      {"https://h/?z=9&a=1&pk=old", "n", "t+/=", "wss://h/api/signal/n?a=1&pk=" + pk + "&token=t%2B%2F%3D&z=9"},
      {"https://[2001:db8::1]:8443#frag", "a/b c", "t",
       "wss://[2001:db8::1]:8443/api/signal/a%2Fb%20c?pk=" + pk + "&token=t"},
      {"ftp://h/base", "n", "t", "//h/api/signal/n?pk=" + pk + "&token=t"},
  };
  for (const auto& c : cases) {
    auto u = SignalURL(c.control, c.room, kKeyA, c.token);
    ASSERT_TRUE(u) << c.control;
    EXPECT_EQ(u->String(), c.want) << c.control;
  }
  auto bad = SignalURL("https://[::1/x", "n", kKeyA, "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse control URL: missing ']' in host");
}

// What a client printed and received, for the test to wait on.
class Observer {
 public:
  void Print(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  void Receive(const SignalMessage& m) {
    std::lock_guard lk(mu_);
    received_.push_back(m);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool WaitForLines(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }
  // The first received message of `type`, waiting for it.
  std::optional<SignalMessage> WaitFor(const std::string& type) {
    std::unique_lock lk(mu_);
    std::optional<SignalMessage> found;
    cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      for (const auto& m : received_) {
        if (m.Type == type) found = m;
      }
      return found.has_value();
    });
    return found;
  }
  // Waits until `n` messages of `type` have arrived.
  bool WaitForCount(const std::string& type, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                               [&](const SignalMessage& m) { return m.Type == type; })) >= n;
    });
  }
  std::vector<SignalMessage> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<SignalMessage> received_;
};

class Signalling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCA::Shared().TrustForProcess(); }

  void SetUp() override {
    control_.AddNetwork("net-1", {ControlPlane::kUserID});
    control_.AddNetwork("net-2", {ControlPlane::kUserID});
  }

  std::unique_ptr<Client> client(const std::string& key, Observer& obs, std::string token = ControlPlane::kUserToken,
                                 std::string url = "") {
    Client::Options o;
    o.clock = &clock_;
    o.print = [&obs](std::string_view line) { obs.Print(line); };
    auto c = std::make_unique<Client>(url.empty() ? control_.URL() : url, std::move(token), key, o);
    c->SetSignalHandler([&obs](const SignalMessage& m) { obs.Receive(m); });
    return c;
  }

  // Connects `a`, then `b`, to net-1 (connections 1 and 2).
  void connectInOrder(Client& a, Client& b) {
    ASSERT_TRUE(a.Connect(Context::Background(), "net-1", nullptr));
    ASSERT_TRUE(waitFor("open", 1));
    ASSERT_TRUE(b.Connect(Context::Background(), "net-1", nullptr));
    ASSERT_TRUE(waitFor("open", 2));
  }

  bool waitFor(const std::string& event, uint64_t conn, Event* out = nullptr) {
    bool ok = control_.WaitForSignalEvent([&](const Event& e) { return e.event == event && e.conn == conn; });
    if (ok && out != nullptr) {
      for (const auto& e : control_.SignalLog()) {
        if (e.event == event && e.conn == conn) *out = e;
      }
    }
    return ok;
  }

  FakeClock clock_;
  HttpServer server_;
  ControlPlane control_{server_};
};

TEST_F(Signalling, AnOfferGoesOutAsOneLineAndArrivesWithItsSender) {
  Observer oa, ob;
  auto a = client(kKeyA, oa);
  auto b = client(kKeyB, ob);
  connectInOrder(*a, *b);

  // The receiver answers from inside its handler, on the read task.
  b->SetSignalHandler([&](const SignalMessage& m) {
    ob.Receive(m);
    if (m.Type == "offer") {
      EXPECT_TRUE(b->SendICEAnswer(Context::Background(), m.From, ICEOffer{"bu", "bp", {"cb"}}));
    }
  });
  ASSERT_TRUE(a->InitiateHolePunch(Context::Background(), kKeyB, ICEOffer{"u<1>", "p", {"c1", "c2"}}));
  Event sent;
  ASSERT_TRUE(waitFor("message", 1, &sent));
  EXPECT_EQ(sent.received, R"({"type":"offer","to":")" + kKeyB +
                               R"(","payload":{"ufrag":"u\u003c1\u003e","pwd":"p","candidates":["c1","c2"]}})" + "\n");
  EXPECT_TRUE(sent.delivered);

  auto offer = ob.WaitFor("offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->From, kKeyA);
  EXPECT_EQ(offer->To, kKeyB);
  auto payload = FromJsonValue<ICEOffer>(offer->Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Ufrag, "u<1>");
  EXPECT_EQ(payload->Candidates, (std::vector<std::string>{"c1", "c2"}));

  auto answer = oa.WaitFor("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->From, kKeyB);
  EXPECT_EQ(FromJsonValue<ICEOffer>(answer->Payload)->Ufrag, "bu");

  // No candidates yet: the list is written as null. Candidates alone: a list.
  ASSERT_TRUE(a->InitiateHolePunch(Context::Background(), kKeyB, ICEOffer{"u", "p", {}}));
  ASSERT_TRUE(a->SendICECandidate(Context::Background(), kKeyB, {"c3"}));
  ASSERT_TRUE(ob.WaitFor("candidate"));
  std::vector<std::string> fromA;
  for (const auto& e : control_.SignalLog()) {
    if (e.event == "message" && e.conn == 1) fromA.push_back(e.received);
  }
  EXPECT_THAT(fromA,
              ElementsAre(HasSubstr(R"("candidates":["c1","c2"])"),
                          R"({"type":"offer","to":")" + kKeyB +
                              R"(","payload":{"ufrag":"u","pwd":"p","candidates":null}})" + "\n",
                          R"({"type":"candidate","to":")" + kKeyB + R"(","payload":{"candidates":["c3"]}})" + "\n"));
  EXPECT_THAT(oa.Lines(), IsEmpty());
}

TEST_F(Signalling, NewcomersHearWhoIsThereAndTheOthersHearWhoCame) {
  Observer oa, ob;
  auto a = client(kKeyA, oa);
  auto b = client(kKeyB, ob);
  connectInOrder(*a, *b);
  auto paired = ob.WaitFor("paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->Peers, std::vector<std::string>{kKeyA});
  EXPECT_EQ(paired->From, "");
  auto join = oa.WaitFor("join");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Peers, std::vector<std::string>{kKeyB});
  EXPECT_TRUE(oa.Received().size() == 1);  // the first one there was told of nobody
}

TEST_F(Signalling, ASignalWithoutAHandlerIsDropped) {
  Observer oa, ob;
  auto a = client(kKeyA, oa);
  auto b = client(kKeyB, ob);
  b->SetSignalHandler(nullptr);
  connectInOrder(*a, *b);
  ASSERT_TRUE(a->SendICECandidate(Context::Background(), kKeyB, {"dropped"}));
  ASSERT_TRUE(waitFor("message", 1));
  // Messages are read in order: the channel read on past the candidate to
  // the frame after it, which it could not decode.
  ASSERT_TRUE(control_.SendSignalText("net-1", kKeyB, "not json"));
  ASSERT_TRUE(waitFor("close", 2));
  ASSERT_TRUE(ob.WaitForLines(1));
  EXPECT_THAT(ob.Lines(), ElementsAre(StartsWith("[control] read error: decode signal message: parse error at")));

  // Nor is it kept for a handler set later: the next channel hands over
  // only what it reads itself.
  b->SetSignalHandler([&ob](const SignalMessage& m) { ob.Receive(m); });
  ASSERT_TRUE(b->Connect(Context::Background(), "net-1", nullptr));
  ASSERT_TRUE(waitFor("open", 3));
  ASSERT_TRUE(a->SendICECandidate(Context::Background(), kKeyB, {"kept"}));
  ASSERT_TRUE(ob.WaitFor("candidate"));
  std::vector<std::string> candidates;
  for (const auto& m : ob.Received()) {
    if (m.Type == "candidate") candidates.push_back(m.Payload.dump());
  }
  EXPECT_THAT(candidates, ElementsAre(R"({"candidates":["kept"]})"));
}

TEST_F(Signalling, WhatTheChannelCannotReadClosesIt) {
  struct Case {
    std::string frame;
    int code;
    std::string reason;
    std::string printed;  // the start of the read error's text
  };
  const Case cases[] = {
      {std::string(32769, ' '), 1009, "", "[control] read error: read: message larger than 32768 bytes"},
      {"not json", 1007, "invalid signal message", "[control] read error: decode signal message: parse error at"},
      {R"({"type":5})", 1007, "invalid signal message",
       "[control] read error: decode signal message: type: want a string, got number"},
      {R"({"type":"offer"} {"type":"offer"})", 1007, "invalid signal message",
       "[control] read error: decode signal message: parse error at"},
  };
  uint64_t conn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Observer oa;
    auto a = client(kKeyA, oa);
    bool closed = false;
    std::mutex mu;
    std::condition_variable cv;
    ASSERT_TRUE(a->Connect(Context::Background(), "net-1", [&] {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }));
    conn++;
    ASSERT_TRUE(waitFor("open", conn));
    ASSERT_TRUE(control_.SendSignalText("net-1", kKeyA, c.frame));
    Event e;
    ASSERT_TRUE(waitFor("close", conn, &e));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.reason, c.reason);
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return closed; }));
    ASSERT_EQ(oa.Lines().size(), 1u);
    EXPECT_THAT(oa.Lines()[0], StartsWith(c.printed));
    EXPECT_THAT(oa.Lines()[0], ::testing::EndsWith("\n"));
  }
}

TEST_F(Signalling, SendingNeedsAConnection) {
  Observer oa;
  auto a = client(kKeyA, oa);
  auto r = a->InitiateHolePunch(Context::Background(), kKeyB, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotConnected));
  EXPECT_EQ(r.error().Text(), "not connected to signal server");
  EXPECT_TRUE(a->Close());
}

TEST_F(Signalling, DialsAreCheckedAndRefusalsNamed) {
  Observer o;
  // An empty token: no "token" in the query, and still a bearer header.
  auto anon = client(kKeyA, o, "");
  auto r = anon->Connect(Context::Background(), "net-1", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signal WS dial: websocket handshake: server answered HTTP 401 unauthorized");
  auto req = server_.Requests().back();
  EXPECT_EQ(req.target,
            "/api/signal/net-1?pk=" + std::string(SignalURL("http://h", "", kKeyA, "")->rawQuery.substr(3)));
  EXPECT_EQ(req.Header("Authorization"), "Bearer");

  auto member = client(kKeyA, o);
  EXPECT_EQ(member->Connect(Context::Background(), "net-9", nullptr).error().Text(),
            "signal WS dial: websocket handshake: server answered HTTP 404 network not found");
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), std::string("Bearer ") + ControlPlane::kUserToken);

  // The server's certificate must be trusted and name the host dialled.
  for (auto [identity, want] :
       {std::pair{testsupport::SelfSignedIdentity({"127.0.0.1"}), "certificate verify failed: self-signed certificate"},
        std::pair{TestCA::Shared().Issue({"other.example"}), "certificate verify failed: IP address mismatch"}}) {
    HttpServer::Options so;
    so.identity = identity;
    HttpServer other(so);
    ControlPlane otherControl(other);
    otherControl.AddNetwork("net-1", {ControlPlane::kUserID});
    auto c = client(kKeyA, o, ControlPlane::kUserToken, other.URL());
    EXPECT_EQ(c->Connect(Context::Background(), "net-1", nullptr).error().Text(),
              std::string("signal WS dial: tls handshake: ") + want);
  }

  // Only the context limits a dial; ending it ends the dial at once.
  server_.ScriptOnce("GET", "/api/signal/{id}", Reply{101, {}, "", std::chrono::seconds(60)});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(member->Connect(ctx, "net-1", nullptr).error().Text(), "signal WS dial: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  cancel();

  // A URL of another scheme is never dialled.
  auto ftp = client(kKeyA, o, ControlPlane::kUserToken, "ftp://127.0.0.1:1");
  EXPECT_EQ(ftp->Connect(Context::Background(), "net-1", nullptr).error().Text(),
            "signal WS dial: malformed ws or wss URL");
  EXPECT_THAT(o.Lines(), IsEmpty());
}

// Runs `Run` on a thread of its own until its context ends.
class RunThread {
 public:
  RunThread(Client& c, std::string room) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    thread_ = std::thread([&c, room, ctx = ctx_, this] {
      c.Run(ctx, room);
      returned_ = true;
    });
  }
  ~RunThread() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

TEST_F(Signalling, FailedDialsBackOffFromOneSecondToAMinute) {
  Observer o;
  auto c = client(kKeyA, o, ControlPlane::kUserToken, "ftp://127.0.0.1:1/base");
  RunThread run(*c, "net-1");
  const char* waits[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  for (size_t i = 0; i < std::size(waits); i++) {
    ASSERT_TRUE(o.WaitForLines(i + 1));
    EXPECT_EQ(
        o.Lines()[i],
        std::string("[control] connect failed: signal WS dial: malformed ws or wss URL (retry in ") + waits[i] + ")\n");
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(60));
  }
  // Ended while it waits: it returns and prints nothing more.
  ASSERT_TRUE(o.WaitForLines(std::size(waits) + 1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  run.Stop();
  EXPECT_EQ(o.Lines().size(), std::size(waits) + 1);
}

TEST_F(Signalling, AFailedDialNeverPrintsTheToken) {
  Observer o;
  RefusedPort gone;
  std::string url = gone.URL();
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";
  auto c = client(kKeyA, o, jwt, url);
  RunThread run(*c, "net-1");
  ASSERT_TRUE(o.WaitForLines(1));
  EXPECT_THAT(o.Lines()[0], StartsWith("[control] connect failed: signal WS dial: dial 127.0.0.1:"));
  EXPECT_THAT(o.Lines()[0], HasSubstr("connection refused (retry in 1s)\n"));
  EXPECT_THAT(o.Lines()[0], ::testing::Not(HasSubstr("eyJ")));
}

TEST_F(Signalling, ADroppedChannelIsDialledAgainAfterOneSecond) {
  Observer o;
  auto c = client(kKeyA, o);
  RunThread run(*c, "net-1");
  ASSERT_TRUE(waitFor("open", 1));
  ASSERT_TRUE(control_.DropSignal("net-1", kKeyA));
  ASSERT_TRUE(o.WaitForLines(2));
  EXPECT_EQ(o.Lines()[0], "[control] read error: read: connection closed by server\n");
  EXPECT_EQ(o.Lines()[1], "[control] disconnected, reconnecting in 1s\n");
  ASSERT_TRUE(clock_.WaitForWakeupWithin(std::chrono::seconds(1)));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitFor("open", 2));

  // The server closing the channel properly is a disconnect too.
  ASSERT_TRUE(control_.CloseSignal("net-1", kKeyA, 1001, "going away"));
  ASSERT_TRUE(o.WaitForLines(4));
  EXPECT_EQ(o.Lines()[2], "[control] read error: read: connection closed by server with status 1001 \"going away\"\n");
  Event closed;
  ASSERT_TRUE(waitFor("close", 2, &closed));
  EXPECT_EQ(closed.code, 1001);
  ASSERT_TRUE(clock_.WaitForWakeupWithin(std::chrono::seconds(1)));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitFor("open", 3));
}

TEST_F(Signalling, EndingRunClosesWithNormalClosureAndPrintsNothing) {
  Observer o, ob;
  auto b = client(kKeyB, ob);
  ASSERT_TRUE(b->Connect(Context::Background(), "net-1", nullptr));
  auto c = client(kKeyA, o);
  RunThread run(*c, "net-1");
  ASSERT_TRUE(o.WaitFor("paired"));  // connected, and reading
  run.Stop();
  EXPECT_TRUE(run.Returned());
  Event closed;
  ASSERT_TRUE(waitFor("close", 2, &closed));
  EXPECT_EQ(closed.code, 1000);
  EXPECT_EQ(closed.reason, "closing");
  EXPECT_THAT(o.Lines(), IsEmpty());
  // Its connection is gone from the client too.
  EXPECT_TRUE(c->SendSignal(Context::Background(), SignalMessage{"offer"}).error().Is(kErrNotConnected));
}

TEST_F(Signalling, AnEndedRunLeavesTheNextNetworksChannelOpen) {
  // A peer in both networks, so that each channel of the client hears of it
  // once it is connected.
  Observer o, ob;
  auto b = client(kKeyB, ob);
  ASSERT_TRUE(b->Connect(Context::Background(), "net-1", nullptr));
  ASSERT_TRUE(b->Connect(Context::Background(), "net-2", nullptr));
  ASSERT_TRUE(waitFor("open", 2));
  auto c = client(kKeyA, o);
  RunThread first(*c, "net-1");
  ASSERT_TRUE(o.WaitForCount("paired", 1));
  RunThread second(*c, "net-2");
  ASSERT_TRUE(o.WaitForCount("paired", 2));
  first.Stop();
  Event closed;
  ASSERT_TRUE(waitFor("close", 3, &closed));
  EXPECT_EQ(closed.code, 1000);
  EXPECT_EQ(closed.network, "net-1");

  // The newer channel is still the client's, and still open.
  EXPECT_EQ(control_.SignalClients("net-2"), (std::vector<std::string>{kKeyB, kKeyA}));
  ASSERT_TRUE(c->SendICECandidate(Context::Background(), kKeyB, {"c"}));
  auto candidate = ob.WaitFor("candidate");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->From, kKeyA);
  for (const auto& e : control_.SignalLog()) EXPECT_FALSE(e.event == "close" && e.conn == 4);
  EXPECT_THAT(o.Lines(), IsEmpty());
}

TEST_F(Signalling, TheTokenOfTheNextDialIsTheLatestOne) {
  auto dev = control_.AddDevice(ControlPlane::kUserID, kKeyA, "pc");
  Observer o;
  auto c = client(kKeyA, o, "");
  auto exchanged = c->ExchangeDeviceToken(Context::Background(), dev.deviceToken);
  ASSERT_TRUE(exchanged);
  c->SetAuthToken(exchanged->Token);
  ASSERT_TRUE(c->Connect(Context::Background(), "net-1", nullptr));
  Event open;
  ASSERT_TRUE(waitFor("open", 1, &open));
  EXPECT_EQ(open.pk, kKeyA);
  EXPECT_EQ(open.token, exchanged->Token);
  EXPECT_TRUE(c->Close());
  ASSERT_TRUE(waitFor("close", 1, &open));
  EXPECT_EQ(open.code, 1000);
  EXPECT_EQ(open.reason, "closing");
}

// The handler may hold the client's last reference (as the ICE manager holds
// its signalling client) and drop it: the client then ends on its own read
// task, which closes its connection and finishes alone, without the client.
TEST_F(Signalling, TheLastReferenceMayGoInsideTheHandler) {
  Observer oa, ob;
  auto a = client(kKeyA, oa);
  std::shared_ptr<Client> b = client(kKeyB, ob);
  std::weak_ptr<Client> weak = b;
  auto holder = std::make_shared<std::shared_ptr<Client>>(std::move(b));
  (*holder)->SetSignalHandler([holder, &ob](const SignalMessage& m) {
    if (m.Type == "candidate") holder->reset();
    ob.Receive(m);
  });
  auto closed = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(a->Connect(Context::Background(), "net-1", nullptr));
  ASSERT_TRUE(waitFor("open", 1));
  ASSERT_TRUE((*holder)->Connect(Context::Background(), "net-1", [closed] { closed->set_value(); }));
  ASSERT_TRUE(waitFor("open", 2));

  ASSERT_TRUE(a->SendICECandidate(Context::Background(), kKeyB, {"last"}));
  ASSERT_TRUE(ob.WaitFor("candidate"));
  EXPECT_TRUE(weak.expired());
  Event e;
  ASSERT_TRUE(waitFor("close", 2, &e));
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(closed->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace holvane::control
