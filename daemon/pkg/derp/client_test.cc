// Our relay client against the test relay, over TLS with the test CA and
// over plain HTTP.
#include "derp/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/sys_error.h"
#include "derp/frame.h"
#include "testsupport/derp_relay.h"

namespace holvane::derp {
namespace {

using namespace std::chrono_literals;
using testsupport::DerpRelay;

struct Node {
  NodePrivate priv = GenerateNodeKey().value();
  NodePublic pub = PublicOf(priv);
  std::string text() const { return NodeKeyText(pub); }
};

// A client of a relay on loopback (allowed) that has connected.
std::unique_ptr<Client> connected(const Node& n, const std::string& url) {
  auto c = Client::New(n.priv, url, nullptr, LocalRelays::kAllow);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  auto r = (*c)->Connect(Context::Background());
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*c);
}

// The next datagram, skipping notices.
ReceivedPacket nextPacket(Client& c) {
  for (;;) {
    auto m = c.Recv();
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      return {};
    }
    if (auto* p = std::get_if<ReceivedPacket>(&*m)) return std::move(*p);
  }
}

class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { testsupport::TestCA::Shared().TrustForProcess(); }
  DerpRelay::Options options() {
    DerpRelay::Options o;
    o.server.tls = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Transport, ClientTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(ClientTest, HandshakesForwardsBothWaysAndAnswersPings) {
  DerpRelay relay(options());
  Node a, b;
  auto ca = connected(a, relay.URL());
  auto cb = connected(b, relay.URL());
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->ServerKey(), relay.PublicKey());
  ASSERT_TRUE(relay.WaitForClient(a.text()));
  ASSERT_TRUE(relay.WaitForClient(b.text()));

  const ByteBuffer small = {1, 2, 3};
  ByteBuffer largest(kMaxPacketSize, 0xab);
  ASSERT_TRUE(ca->Send(b.pub, small));
  ASSERT_TRUE(ca->Send(b.pub, largest));
  auto got = nextPacket(*cb);
  EXPECT_EQ(got.source, a.pub);
  EXPECT_EQ(got.data, small);
  EXPECT_EQ(nextPacket(*cb).data, largest);

  ASSERT_TRUE(cb->Send(a.pub, small));
  EXPECT_EQ(nextPacket(*ca).source, b.pub);
  ASSERT_TRUE(ca->Send(a.pub, small));  // to ourselves, as relays allow
  EXPECT_EQ(nextPacket(*ca).source, a.pub);

  EXPECT_TRUE(relay.Ping(a.text()));

  ByteBuffer tooLarge(kMaxPacketSize + 1);
  EXPECT_EQ(ca->Send(b.pub, tooLarge).error().Text(), "derp send: packet of 65537 bytes is over the limit of 65536");
}

TEST_P(ClientTest, ManyDatagramsArriveInOrder) {
  DerpRelay::Options o = options();
  o.queueDepth = 100000;  // this test is about the client, not the relay's drops
  DerpRelay relay(o);
  Node a, b;
  auto ca = connected(a, relay.URL());
  auto cb = connected(b, relay.URL());
  ASSERT_TRUE(relay.WaitForClient(b.text()));
  constexpr uint32_t kCount = 5000;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kCount; i++) {
      ByteBuffer p(1200);
      StoreBe32(p.data(), i);
      ASSERT_TRUE(ca->Send(b.pub, p));
    }
  });
  for (uint32_t i = 0; i < kCount; i++) {
    auto got = nextPacket(*cb);
    ASSERT_EQ(got.data.size(), 1200u);
    ASSERT_EQ(LoadBe32(got.data.data()), i);
  }
  sender.join();
}

TEST_P(ClientTest, LosingTheConnectionFailsRecvAndSendAndTellsPeers) {
  DerpRelay relay(options());
  Node a, b;
  auto ca = connected(a, relay.URL());
  auto cb = connected(b, relay.URL());
  ASSERT_TRUE(relay.WaitForClient(b.text()));
  ASSERT_TRUE(relay.WaitForClient(a.text()));
  ASSERT_TRUE(cb->Send(a.pub, ByteBuffer{1}));
  nextPacket(*ca);

  relay.Disconnect(b.text());
  // A received from B, so A hears that B is gone.
  for (;;) {
    auto m = ca->Recv();
    ASSERT_TRUE(m) << m.error().Text();
    if (auto* gone = std::get_if<PeerGoneMessage>(&*m)) {
      EXPECT_EQ(gone->peer, b.pub);
      EXPECT_EQ(gone->reason, 0);
      break;
    }
  }
  auto failed = cb->Recv();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read: connection closed by relay");
  EXPECT_FALSE(failed.error().Is(kErrClientClosed));
  auto send = cb->Send(a.pub, ByteBuffer{1});
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().Text(), "derp send: read: connection closed by relay");
}

TEST_P(ClientTest, CloseWakesAWaitingRecv) {
  DerpRelay relay(options());
  Node a;
  auto ca = connected(a, relay.URL());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ca->Close();
  });
  auto m = ca->Recv();
  closer.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kErrClientClosed));
  EXPECT_TRUE(ca->Send(a.pub, ByteBuffer{1}).error().Is(kErrClientClosed));
}

TEST_P(ClientTest, RefusedUpgradeFailsTheConnect) {
  DerpRelay relay(options());
  relay.Server()->Script("GET", "/derp", testsupport::Reply{503, {}, "busy", {}});
  Node a;
  auto c = Client::New(a.priv, relay.URL(), nullptr, LocalRelays::kAllow).value();
  auto r = c->Connect(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "connect to derp relay " + relay.URL() + ": upgrade: relay answered HTTP 503 Service Unavailable");
  // The request was an upgrade to the relay protocol.
  auto reqs = relay.Server()->RequestsTo("GET", "/derp");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Upgrade"), "DERP");
  EXPECT_EQ(reqs[0].Header("Connection"), "Upgrade");
}

// Relay URLs come from the control plane: one that names this host or its
// link (by address or by a name that resolves there) is never dialled,
// unless local relays are allowed, as for a lab's relay on loopback.
TEST(ClientConnect, RelaysOfThisHostOrItsLinkAreRefusedUnlessAllowed) {
  DerpRelay::Options o;
  o.server.tls = false;
  DerpRelay relay(o);
  const std::string port = std::to_string(relay.Port());
  struct Case {
    std::string host;
    std::string refused;  // the address named in the refusal
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"},
      {"[::1]", "::1"},
      {"0.0.0.0", "0.0.0.0"},
      {"169.254.1.1", "169.254.1.1"},
      {"[fe80::1]", "fe80::1"},
      {"224.0.0.1", "224.0.0.1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  Node n;
  for (const auto& c : cases) {
    const std::string url = "http://" + c.host + ":" + port + "/admin/wipe";
    auto r = Client::New(n.priv, url, nullptr).value()->Connect(Context::Background());
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Text(), "connect to derp relay " + url + ": dial " + c.host + ":" + port +
                                    ": derp: rejecting unsafe relay address " + c.refused);
  }
  // A name is judged by what it resolves to.
  const std::string byName = "http://localhost:" + port + "/derp";
  auto named = Client::New(n.priv, byName, nullptr).value()->Connect(Context::Background());
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().Text().find(": derp: rejecting unsafe relay address "), std::string::npos)
      << named.error().Text();
  EXPECT_TRUE(relay.Server()->Requests().empty()) << "a refused relay was dialled";

  // Allowed, the same relay is used.
  auto allowed = connected(n, relay.URL());
  ASSERT_NE(allowed, nullptr);
  EXPECT_TRUE(relay.WaitForClient(n.text()));
}

// A certificate the client must refuse: not from a trusted authority, or
// for another name.
TEST(ClientTLS, RefusesCertificatesItCannotVerify) {
  testsupport::TestCA::Shared().TrustForProcess();
  struct Case {
    const char* name;
    testsupport::ServerIdentity identity;
    const char* why;
  };
  const Case cases[] = {
      {"self-signed", testsupport::SelfSignedIdentity(testsupport::kLoopbackHosts),
       "tls handshake: certificate verify failed: self-signed certificate"},
      {"other authority", testsupport::TestCA().Issue(testsupport::kLoopbackHosts),
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"other host", testsupport::TestCA::Shared().Issue({"relay.example"}),
       "tls handshake: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    DerpRelay::Options o;
    o.server.identity = c.identity;
    DerpRelay relay(o);
    Node n;
    auto client = Client::New(n.priv, relay.URL(), nullptr, LocalRelays::kAllow).value();
    auto r = client->Connect(Context::Background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "connect to derp relay " + relay.URL() + ": " + c.why) << c.name;
    EXPECT_TRUE(relay.Clients().empty()) << c.name;
  }
}

TEST(ClientConnect, UnreachableAndSilentRelaysFailWithinTheContext) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/derp";
  Node n;
  auto refused = Client::New(n.priv, url, nullptr, LocalRelays::kAllow).value()->Connect(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED);
  EXPECT_EQ(refused.error().Text(), "connect to derp relay " + url + ": dial 127.0.0.1:" +
                                        std::to_string(ntohs(sa.sin_port)) + ": connection refused");

  // The same port listening, but nothing ever answers the upgrade.
  ASSERT_EQ(::listen(s, 4), 0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto silent = Client::New(n.priv, url, nullptr, LocalRelays::kAllow).value()->Connect(ctx);
  cancel();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(silent.error().Text(), "connect to derp relay " + url + ": upgrade: context deadline exceeded");
  ::close(s);

  EXPECT_EQ(Client::New(n.priv, "ws://relay/derp", nullptr, LocalRelays::kAllow).error().Text(),
            "parse derp relay URL \"ws://relay/derp\": unsupported scheme \"ws\"");
}

}  // namespace
}  // namespace holvane::derp
