// The relay client's connection once dialled: the frames read and written,
// the end of the connection, and the public calls. The connect half (dial,
// TLS, upgrade, the relay's handshake) is in client_connect.cc.
#include "derp/client.h"

#include "base/text_forms.h"
#include "derp/client_impl.h"
#include "derp/constants.h"

namespace holvane::derp {

// Carries the traffic of a dialled connection with completion handlers on one I/O thread.
// startRead fills readBuf, onBytes cuts it into frames, and handleFrame turns these into pongs or
// into messages for the inbox that Recv empties. Writers append whole frames to pending under mu,
// and the one that finds flushing false posts flush, which repeats until nothing is queued. fail
// and close set the final state under mu before they wake the waiting calls, and read and write
// handlers check alive() before they go on.
const Error kErrClientClosed = Error::Named("derp client closed");

// ---- Reading frames (I/O thread). ----

void Client::Impl::startRead() {
  withStream([this](auto& s) {
    s.async_read_some(readBuf.prepare(kReadChunk), [this](error_code ec, size_t n) {
      if (!alive()) return;
      // Until the handshake is done, a failed read is reported under the connect step then under
      // way.
      if (ec) return fail(IoError(handshake == HandshakeStep::kDone ? "read" : step, ec));
      readBuf.commit(n);
      lastRead = std::chrono::steady_clock::now();
      onBytes();
    });
  });
}

void Client::Impl::onBytes() {
  // Messages are gathered without mu, because handleFrame may call enqueue, which locks mu itself
  // and would deadlock if it were held here.
  std::vector<Message> arrived;
  for (;;) {
    auto data = readBuf.data();
    auto frame = ParseFrame(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
    if (!frame) return fail(Error::Wrap(handshake == HandshakeStep::kDone ? "read" : step, frame.error()));
    if (!*frame) break;
    if (auto handled = handleFrame(**frame, arrived); !handled) return fail(handled.error());
    // The payload is a view into readBuf, so the bytes are released only after handleFrame has
    // copied what it needs.
    readBuf.consume((*frame)->size());
  }
  bool pause;
  {
    std::lock_guard lk(mu);
    // A Close on another thread may have emptied the inbox meanwhile; nothing may be added after
    // that.
    if (state != ClientState::kConnecting && state != ClientState::kConnected) return;
    for (auto& m : arrived) inbox.push_back(std::move(m));
    // The whole batch is kept even when it passes the capacity: an inbox one short of full that
    // gets three messages ends two over, and then reading pauses.
    pause = inbox.size() >= kInboxCapacity;
    readPaused = pause;
  }
  if (!arrived.empty()) recvCv.notify_one();
  // While paused no read is outstanding, so the relay is slowed down by TCP until Recv has made
  // room.
  if (!pause) startRead();
}

Result<void> Client::Impl::handleFrame(const FrameView& f, std::vector<Message>& arrived) {
  if (handshake != HandshakeStep::kDone) {
    // False means the frame is not part of the handshake and takes the normal path below, so a
    // ping that comes before the ServerInfo is still answered.
    auto own = handshakeFrame(f);
    if (!own) return Fail(own.error());
    if (*own) return Ok();
  }
  auto p = f.payload;
  switch (f.type) {
    case FrameType::kRecvPacket:
      // A version 2 relay always sends the source key; anything shorter is dropped.
      if (p.size() >= kKeySize) {
        arrived.emplace_back(ReceivedPacket{KeyAt(p), ByteBuffer(p.begin() + kKeySize, p.end())});
      }
      break;
    case FrameType::kPeerGone:
      if (p.size() >= kKeySize)
        arrived.emplace_back(PeerGoneMessage{KeyAt(p), p.size() > kKeySize ? p[kKeySize] : uint8_t{0}});
      break;
    case FrameType::kPing:
      if (p.size() >= kPingSize) {
        ByteBuffer pong;
        AppendFrame(pong, FrameType::kPong, {p.first(kPingSize)});
        enqueue(pong);
      }
      break;
    case FrameType::kHealth:
      arrived.emplace_back(HealthMessage{std::string(p.begin(), p.end())});
      break;
    case FrameType::kRestarting:
      // Two big-endian 32-bit counts of milliseconds: bytes 00 00 03 e8 give a wait of 1000 ms. A
      // shorter payload is dropped.
      if (p.size() >= 8) {
        arrived.emplace_back(
            RestartingMessage{std::chrono::milliseconds(LoadBe32(&p[0])), std::chrono::milliseconds(LoadBe32(&p[4]))});
      }
      break;
    default:
      // Keep-alives need nothing beyond having been read; frame types
      // this client does not know are skipped, as relays may add some.
      break;
  }
  return Ok();
}

void Client::Impl::watchIdle() {
  // Checking four times per period bounds the delay: with a timeout of two minutes the timer runs
  // every 30 seconds, so silence is noticed after 120 to about 150 seconds.
  idleTimer.expires_after(kReadTimeout / 4);
  idleTimer.async_wait([this](error_code ec) {
    if (ec || !alive()) return;
    bool paused;
    {
      std::lock_guard lk(mu);
      paused = readPaused;
    }
    if (!paused && std::chrono::steady_clock::now() - lastRead > kReadTimeout) {
      return fail(Errorf("read: no data from relay for {}", FormatDuration(kReadTimeout)));
    }
    watchIdle();
  });
}

void Client::Impl::resumeRead() {
  // The connection may have ended between Recv's post and this call.
  if (!alive()) return;
  startRead();
}

// ---- Writing frames. ----

void Client::Impl::enqueue(const ByteBuffer& frame) {
  bool post;
  {
    std::lock_guard lk(mu);
    pending.insert(pending.end(), frame.begin(), frame.end());
    // Taking flushing from false to true gives this caller the duty to post, so at most one flush
    // is posted or writing at a time and frames keep their order.
    post = !flushing;
    flushing = true;
  }
  if (post) asio::post(io, [this] { flush(); });
}

void Client::Impl::flush() {
  {
    std::lock_guard lk(mu);
    if (pending.empty() || (state != ClientState::kConnecting && state != ClientState::kConnected)) {
      flushing = false;
      return;
    }
    // Clearing comes before the swap, or the frames already sent would land in pending and go out
    // again.
    writing.clear();
    writing.swap(pending);
  }
  stateCv.notify_all();  // room again for senders that wait
  writeTimer.expires_after(kWriteTimeout);
  writeTimer.async_wait([this](error_code ec) {
    if (!ec) fail(Errorf("write: relay took more than {} to take a write", FormatDuration(kWriteTimeout)));
  });
  // async_write does not copy its data, so writing stays untouched until the handler runs; new
  // frames go to pending meanwhile.
  withStream([this](auto& s) {
    asio::async_write(s, asio::buffer(writing), [this](error_code ec, size_t) {
      error_code ignored;
      writeTimer.cancel(ignored);
      if (!alive()) return;
      if (ec) return fail(IoError("write", ec));
      // flushing is still true here, so frames queued during the write are sent by this call and
      // not by a second post.
      flush();
    });
  });
}

// ---- Ending. ----

void Client::Impl::fail(Error cause) {
  {
    std::lock_guard lk(mu);
    // The first cause wins. Timers and a cancelled context can still call this after the end and
    // must not replace it.
    if (state != ClientState::kConnecting && state != ClientState::kConnected) return;
    state = ClientState::kFailed;
    err = std::move(cause);
  }
  stateCv.notify_all();
  recvCv.notify_all();
  closeTransport();
}

void Client::Impl::closeTransport() {
  error_code ignored;
  connectTimer.cancel(ignored);
  writeTimer.cancel(ignored);
  idleTimer.cancel(ignored);
  resolver.cancel();
  // Neither stream exists before startConnect has run. Errors are ignored because this can run
  // twice, once from fail and again from close.
  if (plain || tls) {
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
}

void Client::Impl::runIo() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // The loop then runs the context again, since close relies on this thread to run the handler
      // it posts.
      fail(Errorf("{}: {}", step, e.what()));
    }
  }
}

void Client::Impl::close() {
  // Concurrent callers block here until the first has finished, so each returns with the I/O
  // thread already joined.
  std::call_once(closeOnce, [this] {
    bool started;
    {
      std::lock_guard lk(mu);
      state = ClientState::kClosed;
      err = kErrClientClosed;
      inbox.clear();
      // Connect creates the thread under mu, so it is either visible here or Connect will find
      // kClosed and never start it.
      started = thread.joinable();
    }
    stateCv.notify_all();
    recvCv.notify_all();
    if (started) {
      // Sockets and timers belong to the I/O thread, so they are closed there. Dropping the work
      // guard lets run() return once the remaining handlers are done.
      asio::post(io, [this] {
        closeTransport();
        work.reset();
      });
      // Must not be reached from the I/O thread, which would then wait for itself.
      thread.join();
    }
  });
}

Result<std::unique_ptr<Client>> Client::New(const NodePrivate& priv, std::string relayURL, Logf logf,
                                            LocalRelays local) {
  auto target = ParseRelayURL(relayURL);
  if (!target) return Fail(target.error());
  std::unique_ptr<Impl> impl;
  try {
    // The I/O context opens its descriptors here (epoll, eventfd, timerfd)
    // and throws when the process has none left.
    impl = std::make_unique<Impl>(priv, relayURL, std::move(*target), std::move(logf));
  } catch (const boost::system::system_error& e) {
    return Fail(IoError("new derp client for " + relayURL, e.code()));
  }
  impl->local = local;
  if (impl->target.tls) {
    // Done here so that an unusable trust store is reported before anything is dialled.
    if (auto configured = impl->configureTls(); !configured) return Fail(configured.error());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joining the I/O thread first matters because its handlers hold plain pointers to the Impl that
// is freed next.
Client::~Client() { Close(); }

const std::string& Client::URL() const { return impl_->url; }

NodePublic Client::ServerKey() const {
  std::lock_guard lk(impl_->mu);
  return impl_->serverKey;
}

Result<void> Client::Send(const NodePublic& dst, std::span<const uint8_t> pkt) {
  Impl& c = *impl_;
  if (pkt.size() > kMaxPacketSize) {
    return Failf("derp send: packet of {} bytes is over the limit of {}", pkt.size(), kMaxPacketSize);
  }
  ByteBuffer frame;
  frame.reserve(kFrameHeaderSize + kKeySize + pkt.size());
  AppendFrame(frame, FrameType::kSendPacket, {dst, pkt});
  bool post;
  {
    std::unique_lock lk(c.mu);
    // The connect and write time limits end every wait here: the I/O
    // thread fails the connection when either passes.
    c.stateCv.wait(lk, [&] {
      // A new client does not wait but fails below. The limit is tested before the append, so one
      // frame may take pending past it.
      return c.state != ClientState::kConnecting &&
             !(c.state == ClientState::kConnected && c.pending.size() >= kMaxPendingWrite);
    });
    if (c.state == ClientState::kNew) return Fail(Error("derp send: not connected"));
    // err is set in both remaining states, kFailed and kClosed.
    if (c.state != ClientState::kConnected) return Fail("derp send", *c.err);
    c.pending.insert(c.pending.end(), frame.begin(), frame.end());
    post = !c.flushing;
    c.flushing = true;
  }
  if (post) asio::post(c.io, [&c] { c.flush(); });
  // Success means queued; a later write failure shows up in following calls.
  return Ok();
}

Result<Message> Client::Recv() {
  Impl& c = *impl_;
  bool resume = false;
  Message m;
  {
    std::unique_lock lk(c.mu);
    c.recvCv.wait(
        lk, [&] { return !c.inbox.empty() || c.state == ClientState::kFailed || c.state == ClientState::kClosed; });
    // Close discards unread messages, while after a failure the inbox is emptied first and only
    // then the cause returned.
    if (c.state == ClientState::kClosed) return Fail(kErrClientClosed);
    if (c.inbox.empty()) return Fail(*c.err);
    m = std::move(c.inbox.front());
    c.inbox.pop_front();
    // Resuming at half avoids stopping and starting on each message: with a capacity of 100,
    // reading stops at 100 and resumes at 50.
    if (c.readPaused && c.inbox.size() <= kInboxCapacity / 2) {
      c.readPaused = false;
      resume = c.state == ClientState::kConnected || c.state == ClientState::kConnecting;
    }
  }
  if (resume) asio::post(c.io, [&c] { c.resumeRead(); });
  return m;
}

void Client::Close() { impl_->close(); }

}  // namespace holvane::derp
