// The agent on libnice. One stream with one component per agent; every
// libnice call except sending runs on the shared event loop (event_loop.h),
// where libnice also runs its callbacks, so they never meet a caller's lock.
//
// libnice facts this code is shaped by:
// - Remote candidates added before the remote credentials make every check
//   fail for good, so they are held until Dial or Accept brings those.
// - It takes as many remote candidates as it is given, each paired with
//   every local one for checks; how many a peer sends is the peer's choice,
//   so the agent takes at most kMaxRemoteCandidates, held or added.
// - Its own address discovery ignores any filter and picks link-local
//   addresses; the agent lists the addresses itself and adds each one.
// - The controlling role is read when checks start and a later change is
//   ignored until an ICE restart, so the role is fixed at creation.
// - It takes one STUN server, as an IP literal.
// - Behind a NAT the component reaches READY often about 2 s after the
//   first selected pair (a check to an unreachable private candidate is
//   kept running); data flows from the first selected pair on, so Dial and
//   Accept return there.
#include <nice/agent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/process_limits.h"
#include "base/queue.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "ice/agent.h"
#include "ice/candidate_text.h"
#include "ice/event_loop.h"
#include "ice/interface_filter.h"
#include "ice/poll_set.h"
#include "ice/stun_url.h"

namespace holvane::ice {

const Error kErrClosed = Error::Named("ice: agent closed");
const Error kErrChecksFailed = Error::Named("ice: connectivity checks failed");
const Error kErrCandidateLimit = Error::Named("ice: remote candidate limit reached");

namespace {

class LibniceConn;

// What the agent, its connection and libnice's callbacks share. Fields
// marked "loop" are touched only on the event loop thread; the others are
// guarded as noted.
struct Core {
  ~Core() { Close(); }

  // Fixed at creation.
  EventLoop& loop = EventLoop::Shared();
  guint stream = 0;
  bool controlling = false;
  Duration checkTimeout{};
  InterfaceFilter filter;
  std::function<void(std::vector<std::string>)> onCandidates;

  // Loop.
  int nsFd = -1;               // the agent's network namespace when it is not the process's
  NiceAgent* agent = nullptr;  // released on the loop by Close
  bool gatherStarted = false;
  bool remoteCredentialsSet = false;
  std::vector<NiceCandidate*> held;  // remote candidates waiting for the credentials (at most kMaxRemoteCandidates)
  // Where the datagrams go once the connection's owner has given one (else
  // to the inbox, for Read): called right in the receive callback.
  std::optional<Receiver> receiver;

  // The agent for sending, outside the loop: read under a shared lock,
  // cleared under the exclusive one before the agent is released.
  std::shared_mutex sendMu;
  NiceAgent* sendAgent = nullptr;
  // The selected pair's socket and remote address, under sendMu: datagrams
  // are written there directly (see Write). Set on the loop at every
  // selected pair; the socket is held by a reference of its own.
  GSocket* pairSocket = nullptr;
  sockaddr_storage pairRemote{};
  socklen_t pairRemoteLen = 0;

  // Guarded by mu; changes wake cv.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool gatheringDone = false;
  std::vector<std::string> localCandidates;
  // The peer's candidate texts taken (held or added), in the library's line
  // form: at most kMaxRemoteCandidates.
  std::set<std::string> remoteCandidates;
  NiceComponentState state = NICE_COMPONENT_STATE_DISCONNECTED;
  bool selected = false;
  std::string selectedLocal, selectedRemote;
  AddrPort selectedLocalAddr, selectedRemoteAddr;
  std::weak_ptr<LibniceConn> conn;

  // Datagrams from the peer, filled by the receive callback.
  BoundedQueue<std::vector<uint8_t>> inbox{kConnQueueCapacity};

  bool connectedLocked() const {
    return selected && (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY);
  }

  // Runs `fn` on the loop while the agent is open; kErrClosed after Close.
  template <typename T>
  Result<T> whileOpen(const std::function<Result<T>()>& fn) {
    Result<T> r = Fail(kErrClosed);
    loop.Run([&] {
      if (agent != nullptr) r = fn();
    });
    return r;
  }

  Result<void> Close();
};

std::string candidateText(NiceAgent* agent, NiceCandidate* c) {
  gchar* line = nice_agent_generate_local_candidate_sdp(agent, c);
  std::string text = line != nullptr ? candidateTextFromLibrary(line) : "";
  g_free(line);
  return text;
}

AddrPort addressOf(const NiceAddress& a) {
  sockaddr_storage ss{};
  nice_address_copy_to_sockaddr(&a, reinterpret_cast<sockaddr*>(&ss));
  return AddrPort::FromSockaddr(ss);
}

// ---- libnice's callbacks, on the loop thread. ----

void finishGathering(Core* core) {
  std::vector<std::string> found;
  {
    std::lock_guard lk(core->mu);
    if (core->gatheringDone) return;
    core->gatheringDone = true;
    found = core->localCandidates;
  }
  core->cv.notify_all();
  // On a thread of its own, so that the callee may take its own locks and
  // signal the peer while the loop goes on.
  if (core->onCandidates) std::thread(core->onCandidates, std::move(found)).detach();
}

void onNewCandidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::string text = candidateText(agent, c);
  std::lock_guard lk(core->mu);
  if (!core->gatheringDone && !text.empty()) core->localCandidates.push_back(std::move(text));
}

void onGatheringDone(NiceAgent*, guint, gpointer data) { finishGathering(static_cast<Core*>(data)); }

void onStateChanged(NiceAgent*, guint, guint component, guint state, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (component != kComponentId) return;
  {
    std::lock_guard lk(core->mu);
    core->state = static_cast<NiceComponentState>(state);
  }
  core->cv.notify_all();
}

// The selected pair's socket carries the tunnel: it gets the native UDP
// bind's buffer sizes (the forced ones when the process may), and becomes
// the one Write sends on, to the pair's remote address.
void usePairSocket(Core* core, NiceAgent* agent, guint stream, const NiceCandidate* remote) {
  GSocket* sock = nice_agent_get_selected_socket(agent, stream, kComponentId);
  if (sock != nullptr) {
    const int fd = g_socket_get_fd(sock);
    int size = static_cast<int>(kSocketBufferSize);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
  GSocket* previous = nullptr;
  {
    std::unique_lock lk(core->sendMu);
    previous = std::exchange(core->pairSocket, sock);
    core->pairRemote = {};
    core->pairRemoteLen = 0;
    if (sock != nullptr) {
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&core->pairRemote));
      core->pairRemoteLen = core->pairRemote.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }
  }
  if (previous != nullptr) g_object_unref(previous);
}

void onSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate* local, NiceCandidate* remote,
                    gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (component != kComponentId) return;
  usePairSocket(core, agent, stream, remote);
  std::string l = candidateText(agent, local), r = candidateText(agent, remote);
  {
    std::lock_guard lk(core->mu);
    core->selected = true;
    core->selectedLocal = std::move(l);
    core->selectedRemote = std::move(r);
    core->selectedLocalAddr = addressOf(local->addr);
    core->selectedRemoteAddr = addressOf(remote->addr);
  }
  core->cv.notify_all();
}

// GLib takes a source that may not recurse out of the poll list for its
// call and puts it back after, and each of the two steps writes to the
// context's wake-up descriptor, which then ends the next wait at once: two
// writes, a read and a wasted wake-up for every batch a socket delivers.
// Nothing on the event loop runs the loop from inside a callback (Run calls
// its function directly there), so the socket that carries the peer's
// datagrams is marked as one that may, and keeps its place in the list.
void keepSourceInPollList() {
  GSource* source = g_main_current_source();
  if (source != nullptr && !g_source_get_can_recurse(source)) g_source_set_can_recurse(source, TRUE);
}

void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* core = static_cast<Core*>(data);
  keepSourceInPollList();
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  if (core->receiver) {
    core->receiver->deliver(std::span<const uint8_t>(p, len));
    return;
  }
  (void)core->inbox.TryPush(std::vector<uint8_t>(p, p + len));  // full: dropped, as a socket would
}

Result<void> Core::Close() {
  {
    std::lock_guard lk(mu);
    if (closed) return Ok();
    closed = true;
  }
  cv.notify_all();
  inbox.Close();
  GSocket* pair = nullptr;
  {
    std::unique_lock lk(sendMu);
    sendAgent = nullptr;
    pair = std::exchange(pairSocket, nullptr);
  }
  if (pair != nullptr) g_object_unref(pair);
  std::optional<Receiver> gone;
  loop.Run([this, &gone] {
    gone = std::exchange(receiver, std::nullopt);
    if (nsFd >= 0) ::close(nsFd);
    nsFd = -1;
    if (agent == nullptr) return;
    g_signal_handlers_disconnect_by_data(agent, this);
    nice_agent_attach_recv(agent, stream, kComponentId, loop.Context(), nullptr, nullptr);
    for (NiceCandidate* c : held) nice_candidate_free(c);
    held.clear();
    g_object_unref(agent);
    agent = nullptr;
    SocketsChanged();
  });
  // After the last delivery: the receive callback runs on the loop only.
  if (gone && gone->closed) gone->closed(kErrClosed);
  return Ok();
}

class LibniceConn final : public Conn {
 public:
  explicit LibniceConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Delivered right in the library's receive callback on the loop thread,
  // with no hand-over to a reader per datagram.
  bool SetReceiver(Receiver r) override {
    Core* c = core_.get();
    bool ended = false;
    c->loop.Run([&] {
      if (c->agent == nullptr) {  // closed already
        ended = true;
        return;
      }
      while (auto d = c->inbox.TryPop()) r.deliver(*d);  // what came before
      c->receiver = std::move(r);
    });
    if (ended && r.closed) r.closed(kErrClosed);
    return true;
  }

  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override {
    {
      std::lock_guard lk(core_->mu);
      if (core_->closed) return Fail(kErrClosed);
    }
    auto d = core_->inbox.Pop(ctx);
    if (!d) {
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(kErrClosed);
    }
    size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    return n;
  }

  Result<void> Write(std::span<const uint8_t> datagram) override {
    std::shared_lock lk(core_->sendMu);
    if (core_->sendAgent == nullptr) return Fail(kErrClosed);
    // Straight onto the selected pair's socket: the library's own send
    // makes and frees socket-address objects and takes its global lock for
    // every datagram. Its checks and keep-alives on the same socket are
    // datagrams of their own, so they do not mix with ours.
    if (core_->pairSocket != nullptr) {
      const ssize_t n = ::sendto(g_socket_get_fd(core_->pairSocket), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(&core_->pairRemote), core_->pairRemoteLen);
      if (n >= 0) return Ok();
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(Error("ice: send: socket buffer full"));
      return Fail(Error("ice: send: " + ErrnoText(errno)));
    }
    GOutputVector v = {datagram.data(), datagram.size()};
    NiceOutputMessage m = {&v, 1};
    GError* err = nullptr;
    gint n = nice_agent_send_messages_nonblocking(core_->sendAgent, core_->stream, kComponentId, &m, 1, nullptr, &err);
    if (n < 0) {
      std::string why = err != nullptr ? LowerFirstWord(err->message) : "failed";
      g_clear_error(&err);
      return Fail(Error("ice: send: " + why));
    }
    if (n == 0) return Fail(Error("ice: send: socket buffer full"));
    return Ok();
  }

  AddrPort LocalAddr() const override {
    std::lock_guard lk(core_->mu);
    return core_->selectedLocalAddr;
  }
  AddrPort RemoteAddr() const override {
    std::lock_guard lk(core_->mu);
    return core_->selectedRemoteAddr;
  }
  std::string LocalCandidate() const override {
    std::lock_guard lk(core_->mu);
    return core_->selectedLocal;
  }
  std::string RemoteCandidate() const override {
    std::lock_guard lk(core_->mu);
    return core_->selectedRemote;
  }

  Result<void> Close() override { return core_->Close(); }

 private:
  std::shared_ptr<Core> core_;
};

class LibniceAgent final : public Agent {
 public:
  explicit LibniceAgent(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~LibniceAgent() override { (void)core_->Close(); }

  Result<void> GatherCandidates() override {
    Core* c = core_.get();
    return c->whileOpen<void>([c]() -> Result<void> {
      if (c->gatherStarted) return Fail(Error("ice: gathering already started"));
      c->gatherStarted = true;
      // The addresses and sockets are those of the agent's namespace.
      Result<void> r = Ok();
      auto entered = c->loop.InNamespace(c->nsFd, [&] { r = gather(c); });
      if (!entered) return Fail("gather candidates", entered.error());
      return r;
    });
  }

  Result<void> AddRemoteCandidate(const std::string& candidate) override {
    const std::string line = libraryLineFromCandidateText(candidate);
    Core* c = core_.get();
    // A slot is taken before the work, so that a flood past the limit costs
    // a lookup per text and nothing on the loop; a text that is refused
    // gives its slot back.
    {
      std::lock_guard lk(c->mu);
      if (c->closed) return Fail(kErrClosed);
      if (c->remoteCandidates.contains(line)) return Ok();
      if (c->remoteCandidates.size() >= kMaxRemoteCandidates) return Fail(kErrCandidateLimit);
      c->remoteCandidates.insert(line);
    }
    Result<void> added = addRemote(candidate, line);
    if (!added) {
      std::lock_guard lk(c->mu);
      c->remoteCandidates.erase(line);
    }
    return added;
  }

  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& ufrag, const std::string& pwd) override {
    return connect(ctx, ufrag, pwd, true);
  }
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx, const std::string& ufrag, const std::string& pwd) override {
    return connect(ctx, ufrag, pwd, false);
  }

  Result<ice::Credentials> Credentials() override {
    Core* c = core_.get();
    return c->whileOpen<ice::Credentials>([c]() -> Result<ice::Credentials> {
      gchar *ufrag = nullptr, *pwd = nullptr;
      Result<ice::Credentials> r = Fail(Error("ice: no local credentials"));
      if (nice_agent_get_local_credentials(c->agent, c->stream, &ufrag, &pwd)) r = ice::Credentials{ufrag, pwd};
      g_free(ufrag);
      g_free(pwd);
      return r;
    });
  }

  Result<void> Close() override { return core_->Close(); }

 private:
  // The candidate's checks, then held or added (`line` is its library form).
  Result<void> addRemote(const std::string& candidate, const std::string& line) {
    auto fields = parseCandidateText(candidate);
    if (!fields) return Fail("unmarshal candidate", fields.error());
    // Off the loop: a peer's refused texts cost its loop nothing.
    if (auto safe = checkRemoteAddress(fields->Address); !safe) return safe;
    Core* c = core_.get();
    return c->whileOpen<void>([&]() -> Result<void> {
      NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(c->agent, c->stream, line.c_str());
      if (parsed == nullptr) {
        return Fail(Error("unmarshal candidate: not a candidate the ICE agent can use: " + Quote(candidate)));
      }
      if (!c->remoteCredentialsSet) {
        c->held.push_back(parsed);
        return Ok();
      }
      GSList one = {parsed, nullptr};
      int added = nice_agent_set_remote_candidates(c->agent, c->stream, kComponentId, &one);
      nice_candidate_free(parsed);
      if (added < 0) return Fail(Error("add remote candidate: refused by the ICE agent"));
      return Ok();
    });
  }

  // On the loop thread.
  static Result<void> gather(Core* c) {
    auto listed = ListInterfaceAddresses();
    if (!listed) return Fail("gather candidates", listed.error());
    auto addrs = usableAddresses(*listed, c->filter);
    // Without addresses libnice would find its own, unfiltered: gathering
    // simply ends with no candidates.
    if (addrs.empty()) {
      finishGathering(c);
      return Ok();
    }
    for (const IpAddr& a : addrs) {
      sockaddr_storage ss{};
      AddrPort{a, 0}.ToSockaddr(ss);
      NiceAddress na;
      nice_address_init(&na);
      nice_address_set_from_sockaddr(&na, reinterpret_cast<sockaddr*>(&ss));
      nice_agent_add_local_address(c->agent, &na);
    }
    const bool gathering = nice_agent_gather_candidates(c->agent, c->stream);
    SocketsChanged();  // its sockets may have the numbers of closed ones
    if (!gathering) return Fail(Error("gather candidates: no socket could be opened on the local addresses"));
    return Ok();
  }

  Result<std::shared_ptr<Conn>> connect(const Context& parent, const std::string& ufrag, const std::string& pwd,
                                        bool controlling) {
    Core* c = core_.get();
    if (c->controlling != controlling) {
      return Fail(Error(controlling ? "ice: dial needs an agent made as the controlling side"
                                    : "ice: accept needs an agent made as the controlled side"));
    }
    auto [ctx, cancel] = WithTimeout(parent, c->checkTimeout);
    CancelOnExit cancelOnExit(cancel);
    // The held candidates go in once the credentials are known.
    auto set = c->whileOpen<void>([&]() -> Result<void> {
      if (!nice_agent_set_remote_credentials(c->agent, c->stream, ufrag.c_str(), pwd.c_str())) {
        return Fail(Error("ice: remote credentials refused"));
      }
      c->remoteCredentialsSet = true;
      if (c->held.empty()) return Ok();
      GSList* list = nullptr;
      for (auto it = c->held.rbegin(); it != c->held.rend(); ++it) list = g_slist_prepend(list, *it);
      nice_agent_set_remote_candidates(c->agent, c->stream, kComponentId, list);
      g_slist_free(list);
      for (NiceCandidate* h : c->held) nice_candidate_free(h);
      c->held.clear();
      return Ok();
    });
    if (!set) return Fail(set.error());
    // Destroying the registration when this call returns waits for a
    // callback under way, so the core outlives every run of it.
    DoneRegistration reg = ctx.OnDone([c] {
      std::lock_guard lk(c->mu);
      c->cv.notify_all();
    });
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&, &ctx = ctx] {
      return c->closed || c->connectedLocked() || c->state == NICE_COMPONENT_STATE_FAILED || ctx.Done();
    });
    Result<std::shared_ptr<Conn>> out = Fail(kErrClosed);
    if (c->closed) {
      out = Fail(kErrClosed);
    } else if (c->connectedLocked()) {
      auto conn = c->conn.lock();
      if (!conn) {
        conn = std::make_shared<LibniceConn>(core_);
        c->conn = conn;
      }
      out = std::shared_ptr<Conn>(conn);
    } else if (c->state == NICE_COMPONENT_STATE_FAILED) {
      out = Fail(kErrChecksFailed);
    } else {
      out = Fail(*ctx.Err());
    }
    return out;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

size_t AgentDescriptors(const std::vector<std::string>& exclude) {
  size_t addresses = 0;
  if (auto listed = ListInterfaceAddresses())
    addresses = usableAddresses(*listed, buildInterfaceFilter(exclude)).size();
  return kAgentDescriptors + std::max<size_t>(addresses, 1);
}

Result<std::unique_ptr<Agent>> NewAgent(Config cfg) {
  auto servers = parseStunURLs(cfg.STUNServers);
  if (!servers) return Fail(servers.error());
  if (auto free = FreeDescriptors(); free && *free < kAgentDescriptorHeadroom) {
    return Failf("create ICE agent: only {} descriptors free", *free);
  }
  std::optional<AddrPort> stun = resolveFirstStunServer(*servers, kStunResolveTimeout);
  auto ns = callerNamespace();
  if (!ns) return Fail("create ICE agent", ns.error());

  auto core = std::make_shared<Core>();
  core->controlling = cfg.Controlling;
  core->checkTimeout = cfg.CheckTimeout;
  core->filter = buildInterfaceFilter(cfg.ExcludeInterfaces);
  core->onCandidates = std::move(cfg.OnCandidates);
  core->nsFd = *ns;
  Core* c = core.get();
  Result<void> made = Ok();
  c->loop.Run([&] {
    NiceAgent* agent = nice_agent_new_full(c->loop.Context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (agent == nullptr) {
      made = Fail(Error("create ICE agent: refused by the ICE library"));
      return;
    }
    // UPnP would send SSDP multicast off the machine and open ports on the
    // router; TCP candidates are not used.
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "controlling-mode",
                 c->controlling ? TRUE : FALSE, nullptr);
    if (stun) {
      g_object_set(agent, "stun-server", stun->Addr.String().c_str(), "stun-server-port", guint{stun->Port}, nullptr);
    }
    c->stream = nice_agent_add_stream(agent, 1);
    if (c->stream == 0) {
      g_object_unref(agent);
      made = Fail(Error("create ICE agent: no stream"));
      return;
    }
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(onNewCandidate), c);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), c);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onStateChanged), c);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), c);
    nice_agent_attach_recv(agent, c->stream, kComponentId, c->loop.Context(), onReceive, c);
    c->agent = agent;
  });
  if (!made) {
    (void)c->Close();  // releases the namespace file
    return Fail(made.error());
  }
  {
    std::unique_lock lk(c->sendMu);
    c->sendAgent = c->agent;
  }
  return std::unique_ptr<Agent>(new LibniceAgent(std::move(core)));
}

}  // namespace holvane::ice
