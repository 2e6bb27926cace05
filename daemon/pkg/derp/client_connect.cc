// The connect half of the relay client: TLS set-up, resolving and dialling,
// the TLS handshake, the upgrade request and the relay's own handshake,
// each step named in the errors ("connect to derp relay <url>: <step>: <cause>").
#include "base/interface_addresses.h"
#include "base/netaddr.h"
#include "base/sys_error.h"
#include "derp/client_impl.h"
#include "derp/constants.h"
#include "tlsclient/io_error.h"
#include "tlsclient/resolve.h"
#include "tlsclient/trust.h"

namespace holvane::derp {

// Takes a client from kNew to kConnected. Connect starts the I/O thread, posts startConnect and
// sleeps until the state leaves kConnecting. On the I/O thread each handler starts the next stage:
// resolve, filter the addresses, dial, TLS if wanted, upgrade; the last one passes control to
// onBytes, which feeds frames to handshakeFrame. The member step is set ahead of the stages so
// that an error can name its place, and timeouts, cancellation and I/O errors all end the attempt
// through fail.
const Error kErrUnsafeRelay = Error::Named("derp: rejecting unsafe relay address");

Error IoError(std::string_view op, const error_code& ec) { return tlsclient::IoError(op, ec, "relay"); }

Result<void> Client::Impl::configureTls() { return tlsclient::Configure(tlsCtx); }

Result<void> Client::Connect(const Context& ctx) {
  Impl& c = *impl_;
  auto failed = [&](const Error& cause) { return Fail(Error::Wrap("connect to derp relay " + c.url, cause)); };
  {
    std::lock_guard lk(c.mu);
    if (c.state == ClientState::kClosed) return failed(kErrClientClosed);
    // Failed clients are turned away here too, since a client makes one attempt only.
    if (c.state != ClientState::kNew) return failed(Error("already connected"));
    // Under mu, so that a concurrent Close sees the thread it must join.
    c.work.emplace(c.io.get_executor());
    // The work guard set just before keeps run() from returning while nothing is posted yet.
    try {
      c.thread = std::thread([&c] { c.runIo(); });
    } catch (const std::system_error& e) {
      c.work.reset();
      // The state becomes final, so later calls report this cause and Close finds no thread to
      // join.
      c.state = ClientState::kFailed;
      c.err = SysError("start I/O thread", "", e.code().value());
      return failed(*c.err);
    }
    c.state = ClientState::kConnecting;
  }
  TimePoint deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // The earlier limit counts: a context with two seconds left cuts a longer kConnectTimeout down
  // to two.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  asio::post(c.io, [&c, deadline] { c.startConnect(deadline); });
  // A context that ends early (cancelled) ends the attempt at its current step.
  DoneRegistration onDone = ctx.OnDone([&c, ctx] {
    Error why = ctx.Err().value_or(kErrCanceled);
    // Posted because step and the transport belong to the I/O thread; step is read when the
    // handler runs and so names the stage reached by then.
    asio::post(c.io, [&c, why] { c.fail(Error::Wrap(c.step, why)); });
  });

  std::unique_lock lk(c.mu);
  c.stateCv.wait(lk, [&] { return c.state != ClientState::kConnecting; });
  if (c.state == ClientState::kConnected) return Ok();
  // fail and close both set err before they wake this wait, so it holds a value.
  return failed(*c.err);
}

void Client::Impl::startConnect(TimePoint deadline) {
  // One timer covers every stage up to the relay's ServerInfo; the time is not renewed per step.
  connectTimer.expires_at(deadline);
  connectTimer.async_wait([this](error_code ec) {
    if (!ec) fail(Error::Wrap(step, kErrDeadlineExceeded));
  });
  // Exactly one of tls and plain is created, and withStream and socket() choose by that from here
  // on.
  if (target.tls) {
    tls.emplace(io, tlsCtx);
    // The expected name or IP address must be set before the TLS handshake starts, as the
    // certificate is checked during it.
    tlsclient::ExpectServer(tls->native_handle(), target.host, target.hostIsIP);
  } else {
    plain.emplace(io);
  }
  step = "resolve " + target.host;
  tlsclient::Resolve(resolver, target.host, std::to_string(target.port), target.hostIsIP,
                     [this](const error_code& ec, const tcp::resolver::results_type& results) {
                       if (!alive()) return;
                       if (ec) return fail(IoError(step, ec));
                       step = fmt::format("dial {}", target.authority);
                       auto endpoints = dialable(results);
                       // step already names the dial, so a refused address is reported as a dial
                       // failure.
                       if (!endpoints) return fail(Error::Wrap(step, endpoints.error()));
                       dial(*endpoints);
                     });
}

Result<std::vector<tcp::endpoint>> Client::Impl::dialable(const tcp::resolver::results_type& results) const {
  // This host's addresses as they are now, the tunnel's among them: a
  // list read earlier could miss an address that came since.
  std::vector<InterfaceAddress> own;
  if (local == LocalRelays::kRefuse) {
    auto listed = ListInterfaceAddresses();
    if (!listed) return Fail(listed.error());
    own = std::move(*listed);
  }
  std::vector<tcp::endpoint> out;
  std::optional<IpAddr> refused;
  for (const auto& r : results) {
    const asio::ip::address a = r.endpoint().address();
    IpAddr ip = a.is_v4() ? IpAddr::FromBytes(a.to_v4().to_bytes()) : IpAddr::FromBytes(a.to_v6().to_bytes());
    // A name with one loopback and one public address is dialled at the public one only; with
    // loopback alone, out stays empty and the call fails below.
    if (local == LocalRelays::kRefuse && (ip.IsHostOrLinkScope() || IsInterfaceAddress(ip, own))) {
      if (!refused) refused = ip;
      continue;
    }
    out.push_back(r.endpoint());
  }
  if (out.empty() && refused) {
    // The text names the first refused address, while kErrUnsafeRelay is kept as the cause.
    return Fail(Error::WithCause(fmt::format("{} {}", kErrUnsafeRelay.Text(), refused->String()), kErrUnsafeRelay));
  }
  return out;
}

void Client::Impl::dial(const std::vector<tcp::endpoint>& endpoints) {
  asio::async_connect(socket(), endpoints, [this](error_code ec, const tcp::endpoint&) {
    if (!alive()) return;
    if (ec) return fail(IoError(step, ec));
    error_code ignored;
    // Small frames such as pongs should leave at once instead of waiting to be merged. The
    // connection works without the option, so an error is ignored.
    socket().set_option(tcp::no_delay(true), ignored);
    if (!tls) return upgrade();
    step = "tls handshake";
    tls->async_handshake(ssl::stream_base::client, [this](error_code ec) {
      if (!alive()) return;
      if (ec) return fail(tlsError(ec));
      upgrade();
    });
  });
}

Error Client::Impl::tlsError(const error_code& ec) {
  // Needs tls to exist still, because the handle is passed along with the error code.
  return tlsclient::HandshakeError(tls->native_handle(), step, ec, "relay");
}

void Client::Impl::upgrade() {
  step = "upgrade";
  // The request is kept in a member because async_write only refers to its bytes until the handler
  // runs.
  request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n", target.path,
                        target.authority);
  withStream([this](auto& s) {
    asio::async_write(s, asio::buffer(request), [this](error_code ec, size_t) {
      if (!alive()) return;
      if (ec) return fail(IoError(step, ec));
      readUpgradeResponse();
    });
  });
}

void Client::Impl::readUpgradeResponse() {
  upgradeParser.emplace();
  withStream([this](auto& s) {
    // Reads into the same readBuf as the frame reader, so bytes received past the header stay
    // there for it.
    http::async_read_header(s, readBuf, *upgradeParser, [this](error_code ec, size_t) {
      if (!alive()) return;
      if (ec) return fail(IoError(step, ec));
      const auto& res = upgradeParser->get();
      // Any status but 101 means the relay did not switch protocols, and no frames would follow.
      if (res.result_int() != 101) {
        return fail(Errorf("{}: relay answered HTTP {} {}", step, res.result_int(), std::string(res.reason())));
      }
      // res refers into the parser, so the reset comes after its last use.
      upgradeParser.reset();
      // Bytes that came with the response are the start of the frames.
      step = "read server key";
      handshake = HandshakeStep::kServerKey;
      lastRead = std::chrono::steady_clock::now();
      watchIdle();
      // Parses before it reads: if the relay's key came along with the response, waiting for more
      // bytes first could stall the handshake.
      onBytes();
    });
  });
}

Result<bool> Client::Impl::handshakeFrame(const FrameView& f) {
  auto p = f.payload;
  if (handshake == HandshakeStep::kServerKey) {
    // The first frame has to be the relay's key; unlike in the next step, any other type ends the
    // connection.
    if (f.type != FrameType::kServerKey) {
      return Failf("{}: unexpected frame type {:#04x}", step, static_cast<unsigned>(f.type));
    }
    auto key = ParseServerKey(p);
    if (!key) return Fail(step, key.error());
    {
      std::lock_guard lk(mu);
      serverKey = *key;
    }
    auto info = SealBox(AsBytes(kClientInfoJSON), *key, priv);
    if (!info) return Fail("seal client info", info.error());
    ByteBuffer frame;
    // Our public key goes unsealed in front of the box, as the relay needs it to open the box.
    AppendFrame(frame, FrameType::kClientInfo, {pub, *info});
    // enqueue locks mu, so the lock around serverKey has to be released by now.
    enqueue(frame);
    step = "read server info";
    handshake = HandshakeStep::kServerInfo;
    return true;
  }
  if (handshake != HandshakeStep::kServerInfo || f.type != FrameType::kServerInfo) return false;
  NodePublic key;
  {
    std::lock_guard lk(mu);
    key = serverKey;
  }
  // Only the fact that the box opens counts; its content is not used.
  if (auto opened = OpenBox(p, key, priv); !opened) return Fail("open server info", opened.error());
  handshake = HandshakeStep::kDone;
  error_code ignored;
  // Otherwise the connect deadline would later fail a working connection.
  connectTimer.cancel(ignored);
  {
    std::lock_guard lk(mu);
    // A Close from another thread may have set kClosed already, which must stand.
    if (state == ClientState::kConnecting) state = ClientState::kConnected;
  }
  // Wakes Connect and also any Send that waited for the connection.
  stateCv.notify_all();
  return true;
}

}  // namespace holvane::derp
