/*
 * Drives an HttpServer over real loopback connections with the project's own HTTP client, and
 * checks both what the client gets back and what the server recorded. Each test gets a fresh
 * server and client from the fixture, so routes, scripts and recorded requests do not carry over
 * between tests. Tests first set up routes or scripted replies, then send requests one after
 * another, then read the recordings; a recorded answer time may lag behind the client's reply.
 */
#include "testsupport/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpclient/client.h"
#include "testsupport/sha256.h"

namespace holvane::testsupport {
namespace {

class HttpServerTest : public ::testing::Test {
 protected:
  // The default server presents a certificate from this same shared CA, so the trust has to be in
  // place before the first call.
  static void SetUpTestSuite() { TestCA::Shared().TrustForProcess(); }

  // An HTTP error status such as 404 still counts as a reply; only a failed exchange trips the
  // expectation, and the test then goes on with a default Reply. An empty `body` sends no body at
  // all, and `path` may carry a query since it is simply appended to the URL.
  httpclient::Reply call(const std::string& method, const std::string& path, std::string body = "") {
    httpclient::Request req{method, server_.URL() + path, {}, body.empty() ? nullptr : httpclient::BytesBody(body)};
    auto reply = client_.Do(Context::Background(), req, 16 << 20);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply.value_or(httpclient::Reply{});
  }

  // Declared before the client, so it is destroyed after it.
  HttpServer server_;
  httpclient::Client client_;
};

TEST_F(HttpServerTest, ScriptedRepliesComeBeforeTheHandlerInOrder) {
  server_.Handle("GET", "/r", [](const Request&) { return Reply::Json(200, "handler"); });
  EXPECT_EQ(call("GET", "/r").body, "handler");

  // The standing reply is set before the queued ones on purpose: the queue still wins, giving 201,
  // 202 and only then 503.
  server_.Script("GET", "/r", Reply::Json(503, "scripted"));
  server_.ScriptOnce("GET", "/r", Reply::Json(201, "once-1"));
  server_.ScriptOnce("GET", "/r", Reply::Json(202, "once-2"));
  EXPECT_EQ(call("GET", "/r").body, "once-1");
  EXPECT_EQ(call("GET", "/r").body, "once-2");
  auto reply = call("GET", "/r");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "scripted");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");

  server_.ClearScript("GET", "/r");
  EXPECT_EQ(call("GET", "/r").body, "handler");
  // Another method on the same path is another route.
  EXPECT_EQ(call("POST", "/r", "x").status, 404);
}

TEST_F(HttpServerTest, PatternsHandTheirSegmentsToTheHandler) {
  // The pattern is matched against the path alone; the query arrives without its "?", which the
  // handler puts back.
  server_.Handle("DELETE", "/api/lobbies/{lobby}/members/{member}", [](const Request& r) {
    return Reply::Json(200, r.params.at("lobby") + "/" + r.params.at("member") + "?" + r.query);
  });
  EXPECT_EQ(call("DELETE", "/api/lobbies/l1/members/m2?force=1").body, "l1/m2?force=1");
  // A {name} segment needs at least one character, and the pattern must cover the whole path, so
  // one segment too many fails as well.
  EXPECT_EQ(call("DELETE", "/api/lobbies//members/m2").status, 404);
  EXPECT_EQ(call("DELETE", "/api/lobbies/l1/members/m2/x").status, 404);
}

TEST_F(HttpServerTest, RecordsEveryRequestRoutedOrNot) {
  // The explicit length 3 matters: the literal starts with a NUL, so without it the string would
  // be empty. No route is installed here, so the requests are recorded although they match
  // nothing.
  httpclient::Request req{"PUT", server_.URL() + "/nowhere?a=b", {}, httpclient::BytesBody(std::string("\0\1\2", 3))};
  req.headers.Set("X-Case", "Kept");
  ASSERT_TRUE(client_.Do(Context::Background(), req, 1024));
  call("GET", "/second");
  ASSERT_TRUE(server_.WaitForRequests(2));
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/nowhere?a=b");
  EXPECT_EQ(got[0].path, "/nowhere");
  EXPECT_EQ(got[0].query, "a=b");
  EXPECT_EQ(got[0].body, std::string("\0\1\2", 3));
  EXPECT_EQ(got[0].Header("x-case"), "Kept");
  EXPECT_EQ(server_.RequestsTo("GET", "/second").size(), 1u);
}

TEST_F(HttpServerTest, ADelayHoldsBackTheHandlerAndScriptsAlike) {
  using namespace std::chrono_literals;
  server_.Handle("GET", "/d/{x}", [](const Request&) { return Reply::Json(200, "handler"); });
  // The scripted reply and the handler's reply ask for no delay themselves, so the 300ms can only
  // come from the route.
  server_.Delay("GET", "/d/{x}", 300ms);
  server_.ScriptOnce("GET", "/d/{x}", Reply::Json(200, "once"));
  EXPECT_EQ(call("GET", "/d/1").body, "once");
  EXPECT_EQ(call("GET", "/d/2").body, "handler");
  // The server notes the answer once its write has completed, which can be
  // a moment after the client has read it.
  auto got = server_.Requests();
  // Requests() returns copies, so each pass has to fetch them again to see `answered` appear. When
  // the deadline passes, the loop just ends and the assertions below report what is missing.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline && (got.size() != 2 || !got[0].answered || !got[1].answered);
       got = server_.Requests()) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    ASSERT_TRUE(r.answered) << r.target;
    EXPECT_GE(*r.answered - r.received, 300ms) << r.target;
  }
}

// A body sent in chunks, without a length.
class ChunkedBody : public httpclient::Body {
 public:
  explicit ChunkedBody(std::string data) : inner_(httpclient::BytesBody(std::move(data))) {}
  // Without a size the client has no length to announce, so the server learns it only by counting.
  std::optional<uint64_t> Size() const override { return std::nullopt; }
  Result<std::unique_ptr<httpclient::BodyReader>> Open() const override { return inner_->Open(); }

 private:
  std::shared_ptr<const httpclient::Body> inner_;
};

TEST_F(HttpServerTest, BodiesAboveTheRouteSizeAreCountedAndHashedNotKept) {
  server_.StreamBodies("PUT", "/up/{key}", 1000);
  // `small` is exactly the route's limit of 1000 bytes and must still be kept; `large` is 5 MiB,
  // far above it but well below kMaxKeptBody, so the unrouted path keeps it.
  std::string small(1000, 's'), large = GeneratedBytes(3, 5 << 20);
  struct Case {
    std::string path;
    std::shared_ptr<const httpclient::Body> body;
    std::string sent;
    bool kept;
  };
  const Case cases[] = {
      {"/up/a", httpclient::BytesBody(small), small, true},
      {"/up/b", httpclient::BytesBody(large), large, false},
      {"/up/c", std::make_shared<ChunkedBody>(large), large, false},
      {"/elsewhere", httpclient::BytesBody(large), large, true},  // a route that keeps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    httpclient::Request req{"PUT", server_.URL() + c.path, {}, c.body};
    // As curl's command line asks before a large body: answered at once.
    req.headers.Set("Expect", "100-continue");
    ASSERT_TRUE(client_.Do(Context::Background(), req, 1024));
    // Requests go out one at a time, so the last recorded one belongs to this case.
    const Request got = server_.Requests().back();
    EXPECT_EQ(got.bodySize, c.sent.size());
    EXPECT_EQ(got.bodySHA256, Sha256Hex(c.sent));
    EXPECT_EQ(got.bodyKept, c.kept);
    EXPECT_EQ(got.body.size(), c.kept ? c.sent.size() : 0u);
  }
}

// Keeps a body, and cancels its transfer once `enough` bytes of it have come.
class GivesUpAfter : public httpclient::MemorySink {
 public:
  GivesUpAfter(size_t enough, CancelFunc cancel) : MemorySink(1 << 20), enough_(enough), cancel_(std::move(cancel)) {}
  Result<bool> Write(std::string_view piece) override {
    auto kept = MemorySink::Write(piece);
    // Compares the total so far, not this piece, so the pieces may be of any size. The write
    // itself still reports the sink's own result; it is the cancelled context that ends the
    // transfer.
    if (Data().size() >= enough_) cancel_();
    return kept;
  }

 private:
  size_t enough_;
  CancelFunc cancel_;
};

TEST_F(HttpServerTest, GeneratedBodiesComeInPiecesOrStall) {
  using namespace std::chrono_literals;
  // Chosen to fit neither size evenly: pieces of 10000 leave a last one of 5735 bytes, and the
  // body ends 7 bytes into its 49th generated block.
  uint64_t size = (3 << 20) + 7;
  server_.Script("GET", "/big", Reply::Stream({.size = size, .piece = 10000}));
  auto big = call("GET", "/big");
  EXPECT_EQ(big.headers.Get("Content-Length"), std::to_string(size));
  std::string want = GeneratedBytes(0, size);
  ASSERT_EQ(big.body.size(), size);
  // Yields the offset of the first differing byte, or `size` when there is none, so a failure
  // prints a position instead of megabytes. The size check above keeps the comparison inside
  // `want`.
  size_t firstDiff = std::mismatch(big.body.begin(), big.body.end(), want.begin()).first - big.body.begin();
  EXPECT_EQ(firstDiff, size);
  EXPECT_EQ(Sha256Hex(big.body), GeneratedSHA256(size));

  server_.Script("GET", "/slow", Reply::Stream({.size = 30, .piece = 10, .pause = 100ms}, "text/plain"));
  auto start = std::chrono::steady_clock::now();
  auto slow = call("GET", "/slow");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // two pauses
  EXPECT_TRUE(slow.body == GeneratedBytes(0, 30));
  EXPECT_EQ(slow.headers.Get("Content-Type"), "text/plain");

  // A stalled body keeps its connection until the client gives up: here
  // once the bytes before the stall have come (the rest would have come
  // with them, in one piece).
  server_.Script("GET", "/stall", Reply::Stream({.size = 1000, .stallAt = 100}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Must not exceed `stallAt`: a sink waiting for a 101st byte would never cancel, and Do would be
  // left waiting.
  GivesUpAfter sink(100, cancel);
  auto stalled = client_.Do(ctx, httpclient::Request{"GET", server_.URL() + "/stall", {}, nullptr}, sink);
  cancel();
  ASSERT_FALSE(stalled);
  // The header promised 1000 bytes and had already arrived, so the error is the kind for a
  // transfer broken off in its body.
  EXPECT_NE(stalled.error().As<httpclient::FailedAfterHeader>(), nullptr);
  EXPECT_EQ(sink.Data(), GeneratedBytes(0, 100));
  EXPECT_FALSE(server_.RequestsTo("GET", "/stall").at(0).answered);
}

}  // namespace
}  // namespace holvane::testsupport
