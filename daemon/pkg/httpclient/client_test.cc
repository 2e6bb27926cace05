#include "httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "httpclient/status_text.h"
#include "testsupport/http_server.h"
#include "testsupport/refused_port.h"

namespace holvane::httpclient {
namespace {

using testsupport::HttpServer;
using testsupport::RefusedPort;
using Scripted = testsupport::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TestCA;

constexpr size_t kAll = 64 << 20;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCA::Shared().TrustForProcess(); }

  Result<Reply> get(const std::string& url, size_t maxBody = kAll) {
    return client_.Do(Context::Background(), Request{"GET", url, {}, nullptr}, maxBody);
  }

  HttpServer server_;
  Client client_;
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenOverHttpsAndHttp) {
  HttpServer plain(HttpServer::Options{.tls = false});
  std::string binary("a\0b\r\n{}", 7);
  std::string large(2 << 20, 'x');  // big enough that libcurl would ask for 100-continue
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string wantLength;  // Content-Length as sent, "" when none
  };
  const Case cases[] = {
      {"GET", std::nullopt, ""},         {"DELETE", std::nullopt, ""}, {"POST", std::nullopt, "0"},
      {"POST", R"({"name":"x"})", "12"}, {"PUT", binary, "7"},         {"PATCH", large, std::to_string(large.size())},
  };
  for (HttpServer* srv : {&server_, &plain}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(srv->URL() + " " + c.method);
      size_t before = srv->Requests().size();
      Request req{c.method, srv->URL() + "/api/things?x=1&y=%20z", {}, c.body ? BytesBody(*c.body) : nullptr};
      req.headers.Set("Authorization", "Bearer tok");
      req.headers.Set("X-Empty", "");
      auto reply = client_.Do(Context::Background(), req, kAll);
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->status, 404);  // no route: the stand-in's answer
      auto got = srv->Requests();
      ASSERT_EQ(got.size(), before + 1);
      const auto& r = got.back();
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.path, "/api/things");
      EXPECT_EQ(r.query, "x=1&y=%20z");
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
      EXPECT_TRUE(r.HasHeader("X-Empty"));
      EXPECT_EQ(r.Header("X-Empty"), "");
      EXPECT_EQ(r.body, c.body.value_or(""));
      EXPECT_EQ(r.Header("Content-Length"), c.wantLength);
      EXPECT_FALSE(r.HasHeader("Expect"));
      EXPECT_FALSE(r.HasHeader("Accept"));
    }
  }
}

TEST_F(HttpClientTest, ASentRequestCanBeSentAgain) {
  Request req{"POST", server_.URL() + "/again", {}, BytesBody("same body")};
  ASSERT_TRUE(client_.Do(Context::Background(), req, kAll));
  ASSERT_TRUE(client_.Do(Context::Background(), req, kAll));
  auto got = server_.RequestsTo("POST", "/again");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "same body");
  EXPECT_EQ(got[1].body, "same body");
}

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  server_.Script("GET", "/teapot",
                 Scripted{418, {{"X-Reply", "yes"}, {"X-Multi", "1"}, {"X-Multi", "2"}}, "short and stout", {}});
  auto reply = get(server_.URL() + "/teapot");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->headers.Get("x-reply"), "yes");
  EXPECT_EQ(reply->headers.Get("X-Multi"), "1");
  EXPECT_EQ(reply->body, "short and stout");
  EXPECT_FALSE(reply->truncated);
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  server_.Script("GET", "/target", Scripted::Json(200, "{}"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server_.ScriptOnce("POST", "/from", Scripted::Redirect(status, server_.URL() + "/target"));
    auto reply = client_.Do(Context::Background(), Request{"POST", server_.URL() + "/from", {}, BytesBody("{}")}, kAll);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->headers.Get("Location"), server_.URL() + "/target");
  }
  EXPECT_TRUE(server_.RequestsTo("GET", "/target").empty());
  EXPECT_EQ(server_.Requests().size(), 5u);
}

TEST_F(HttpClientTest, KeepsOnlyTheFirstBytesOfTheBody) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    size_t size, limit;
    bool truncated;
  };
  const Case cases[] = {
      {100, 10, true}, {100, 100, false}, {100, 101, false}, {0, 10, false}, {big.size(), 64 << 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " limit " + std::to_string(c.limit));
    server_.Script("GET", "/body", Scripted{200, {}, big.substr(0, c.size), {}});
    auto reply = get(server_.URL() + "/body", c.limit);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, big.substr(0, std::min(c.size, c.limit)));
    EXPECT_EQ(reply->truncated, c.truncated);
  }
}

TEST_F(HttpClientTest, ASinkSeesTheBodyAndItsFailureEndsTheTransfer) {
  class Failing : public ReplySink {
   public:
    Result<bool> Write(std::string_view piece) override {
      seen += piece;
      return Fail(Error("disk full"));
    }
    std::string seen;
  } sink;
  server_.Script("GET", "/file", Scripted{200, {}, "contents", {}});
  auto reply = client_.Do(Context::Background(), Request{"GET", server_.URL() + "/file", {}, nullptr}, sink);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "Get \"" + server_.URL() + "/file\": disk full");
  EXPECT_EQ(sink.seen, "contents");
}

TEST_F(HttpClientTest, ASinkHearsTheFinalHeaderBeforeTheBodyAndCanRefuseIt) {
  class Watching : public ReplySink {
   public:
    Result<void> Begin(int status, const Headers& headers) override {
      events += "begin " + std::to_string(status) + " " + headers.Get("Content-Length") + ";";
      if (status != 200) return Fail(Error("refused"));
      return Ok();
    }
    Result<bool> Write(std::string_view piece) override {
      events += "body " + std::string(piece) + ";";
      return true;
    }
    std::string events;
  };
  server_.Script("GET", "/file", Scripted{200, {}, "contents", {}});
  server_.Script("GET", "/gone", Scripted{404, {}, "not here", {}});
  Watching ok, refused;
  ASSERT_TRUE(client_.Do(Context::Background(), Request{"GET", server_.URL() + "/file", {}, nullptr}, ok));
  EXPECT_EQ(ok.events, "begin 200 8;body contents;");
  auto reply = client_.Do(Context::Background(), Request{"GET", server_.URL() + "/gone", {}, nullptr}, refused);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "Get \"" + server_.URL() + "/gone\": refused");
  ASSERT_NE(reply.error().As<FailedAfterHeader>(), nullptr);
  EXPECT_EQ(reply.error().As<FailedAfterHeader>()->status, 404);
  EXPECT_EQ(refused.events, "begin 404 8;");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/", "Get \"gopher://127.0.0.1/\": unsupported protocol scheme \"gopher\""},
      {"dict://127.0.0.1/", "Get \"dict://127.0.0.1/\": unsupported protocol scheme \"dict\""},
  };
  for (const auto& [url, want] : cases) {
    auto reply = get(url);
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error().Text(), want);
  }
  for (std::string url : {"", "127.0.0.1/no-scheme", "https://", "http://exa mple/"}) {
    auto reply = get(url);
    ASSERT_FALSE(reply) << url;
    EXPECT_THAT(reply.error().Text(), StartsWith("Get \"" + url + "\": parse \"" + url + "\": "));
    auto built = NewRequest("GET", url);
    ASSERT_FALSE(built) << url;
    EXPECT_THAT(built.error().Text(), StartsWith("parse \"" + url + "\": "));
  }
  EXPECT_TRUE(NewRequest("POST", server_.URL() + "/x", BytesBody("{}")));
  EXPECT_EQ(NewRequest("PO ST", server_.URL()).error().Text(), "invalid method \"PO ST\"");
}

TEST_F(HttpClientTest, RefusesHeaderFieldsThatCouldSplitTheRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization", "Bearer secret\r\nX-Injected: 1"},
      {"Authorization", "Bearer secret\nX-Injected: 1"},
      {"Authorization", "Bearer secret\r"},
      {"X-Nul", std::string("a\0b", 3)},
  };
  for (const auto& [name, value] : cases) {
    Request req{"GET", server_.URL() + "/h", {}, nullptr};
    req.headers.Set(name, value);
    auto reply = client_.Do(Context::Background(), req, kAll);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), "Get \"" + server_.URL() + "/h\": invalid header field value for \"" + name + "\"");
    EXPECT_THAT(reply.error().Text(), ::testing::Not(HasSubstr("secret")));
  }
  for (std::string name : {"Bad Name", "X:Y", "", "X\r\nY"}) {
    Request req{"GET", server_.URL() + "/h", {}, nullptr};
    req.headers.Set(name, "v");
    auto reply = client_.Do(Context::Background(), req, kAll);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Text(), HasSubstr("invalid header field name"));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, VerifiesCertificatesAgainstSslCertFileOnly) {
  TestCA otherCA;
  HttpServer selfSigned({.identity = testsupport::SelfSignedIdentity(testsupport::kLoopbackHosts)});
  HttpServer fromOtherCA({.identity = otherCA.Issue(testsupport::kLoopbackHosts)});
  HttpServer wrongHost({.identity = TestCA::Shared().Issue({"other.example"})});
  for (HttpServer* srv : {&selfSigned, &fromOtherCA, &wrongHost}) {
    auto reply = get(srv->URL() + "/");
    ASSERT_FALSE(reply) << srv->URL();
    EXPECT_THAT(reply.error().Text(), StartsWith("Get \"" + srv->URL() + "/\": tls"));
    EXPECT_TRUE(srv->Requests().empty());
  }
  ASSERT_TRUE(get(server_.URL() + "/"));

  // Without SSL_CERT_FILE the system's authorities decide, and they do not
  // know the test CA.
  ::unsetenv("SSL_CERT_FILE");
  auto reply = get(server_.URL() + "/");
  TestCA::Shared().TrustForProcess();
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Text(), HasSubstr("tls"));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, TheContextEndsARunningTransfer) {
  server_.Script("GET", "/slow", Scripted{200, {}, "late", std::chrono::minutes(5)});
  std::string url = server_.URL() + "/slow";

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server_.WaitForRequests(1);
    cancel();
  });
  auto reply = client_.Do(ctx, Request{"GET", url, {}, nullptr}, kAll);
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrCanceled));
  EXPECT_EQ(reply.error().Text(), "Get \"" + url + "\": context canceled");

  auto [short_, cancelShort] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  reply = client_.Do(short_, Request{"GET", url, {}, nullptr}, kAll);
  cancelShort();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(reply.error().Text(), "Get \"" + url + "\": context deadline exceeded");

  Client limited(ClientOptions{.timeout = std::chrono::milliseconds(200)});
  reply = limited.Do(Context::Background(), Request{"GET", url, {}, nullptr}, kAll);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(reply.error().Text(), "Get \"" + url + "\": request timed out after 200ms");

  // A context that is over already sends nothing.
  auto [done, cancelDone] = WithCancel(Context::Background());
  cancelDone();
  reply = client_.Do(done, Request{"GET", server_.URL() + "/never", {}, nullptr}, kAll);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(kErrCanceled));
  ASSERT_TRUE(client_.Do(Context::Background(), Request{"GET", server_.URL() + "/after", {}, nullptr}, kAll));
  EXPECT_TRUE(server_.RequestsTo("GET", "/never").empty());
}

TEST_F(HttpClientTest, ConnectionFailuresNameTheStep) {
  RefusedPort gone;
  uint16_t port = gone.Port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto reply = get(url);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(),
            "Get \"" + url + "\": connect 127.0.0.1:" + std::to_string(port) + ": connection refused");

  reply = get("https://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Text(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(HttpClientTest, OnlyFailuresAfterTheHeaderCarryItsStatus) {
  HttpServer plain(HttpServer::Options{.tls = false});
  for (HttpServer* srv : {&server_, &plain}) {
    SCOPED_TRACE(srv->URL());
    Scripted cut = Scripted::Json(203, std::string(1000, ' ') + "{}");
    cut.cutBodyAt = 10;
    srv->ScriptOnce("GET", "/cut", cut);
    auto reply = get(srv->URL() + "/cut");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Text(), StartsWith("Get \"" + srv->URL() + "/cut\": "));
    const auto* after = reply.error().As<FailedAfterHeader>();
    ASSERT_NE(after, nullptr) << reply.error().Text();
    EXPECT_EQ(after->status, 203);
  }

  // No answer at all: refused, or slower than the client's limit.
  RefusedPort gone;
  uint16_t port = gone.Port();
  auto refused = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<FailedAfterHeader>(), nullptr);
  server_.ScriptOnce("GET", "/slow", Scripted{200, {}, "late", std::chrono::seconds(5)});
  Client limited(ClientOptions{.timeout = std::chrono::milliseconds(200)});
  auto late = limited.Do(Context::Background(), Request{"GET", server_.URL() + "/slow", {}, nullptr}, kAll);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(late.error().As<FailedAfterHeader>(), nullptr);
}

TEST(StatusText, RefusalsSayTheirErrorTextElseThePhrase) {
  const std::tuple<int, std::string, std::string> cases[] = {
      {404, R"({"error":"no such lobby","code":7})", "no such lobby"},
      {404, R"({"error":""})", "Not Found"},
      {404, R"({"error":5})", "Not Found"},
      {404, R"(["error"])", "Not Found"},
      {500, "<html>oops</html>", "Internal Server Error"},
      {401, "", "Unauthorized"},
      {599, "", ""},
  };
  for (const auto& [status, body, want] : cases) EXPECT_EQ(RefusalText(status, body), want) << body;
}

TEST(StatusText, GivesTheStandardPhrases) {
  const std::pair<int, std::string_view> cases[] = {{200, "OK"},
                                                    {403, "Forbidden"},
                                                    {413, "Content Too Large"},
                                                    {429, "Too Many Requests"},
                                                    {502, "Bad Gateway"},
                                                    {599, ""},
                                                    {0, ""},
                                                    {418, ""}};
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusText(code), want) << code;
}

}  // namespace
}  // namespace holvane::httpclient
