// The ICE agent: gathers local candidates (host and server-reflexive, over
// UDP on IPv4 and IPv6), takes the peer's candidates and credentials, and
// runs the connectivity checks that give one direct datagram connection to
// the peer. Peer-reflexive candidates are learnt during the checks; there
// are no relayed candidates (the relay path is a separate one).
//
// The interface is narrow on purpose: the ICE manager uses nothing else, so
// the library behind it can be replaced without touching the manager.
//
// Threads: every operation may be called from any thread. Dial and Accept
// block their caller until the first working pair, their deadline, the
// context's end or Close. OnCandidates runs on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "ice/constants.h"

namespace holvane::ice {

// The agent or its connection was closed.
extern const Error kErrClosed;  // "ice: agent closed"
// Every connectivity check failed.
extern const Error kErrChecksFailed;  // "ice: connectivity checks failed"
// The agent holds kMaxRemoteCandidates of the peer's candidates already.
extern const Error kErrCandidateLimit;  // "ice: remote candidate limit reached"

struct Config {
  // STUN servers in URI form ("stun:host[:port]"); every entry must parse.
  std::vector<std::string> STUNServers;
  // Local interfaces that must not be used (besides tunnel interfaces).
  std::vector<std::string> ExcludeInterfaces;
  // Called once, on a thread of its own, when gathering has ended, with the
  // local candidate texts in the order they were found. May be empty.
  std::function<void(std::vector<std::string>)> OnCandidates;
  // The role in the checks, fixed when the agent is made: the controlling
  // side dials, the other accepts.
  bool Controlling = false;
  // How long Dial and Accept wait for a working pair.
  Duration CheckTimeout = kCheckTimeout;
};

struct Credentials {
  std::string Ufrag;
  std::string Pwd;
};

// Where a connection hands the datagrams that arrive on it, in place of
// Read (SetReceiver).
struct Receiver {
  // Each datagram as it arrives, on the connection's receiving thread; it
  // must not block, and the bytes are valid only during the call.
  std::function<void(std::span<const uint8_t>)> deliver;
  // Once, after the last delivery, when the connection ends.
  std::function<void(const Error&)> closed;
};

// The direct datagram connection that Dial and Accept give. Closing it
// closes the agent it was made on, and closing the agent ends it.
class Conn {
 public:
  virtual ~Conn() = default;

  // A connection that can hand each arriving datagram to a receiver on
  // the thread that takes it from the network takes `r` and returns true:
  // from then on it delivers there (first what arrived before), and Read is
  // not used. One that cannot returns false and is read.
  virtual bool SetReceiver(Receiver r) {
    (void)r;
    return false;
  }

  // Reads one datagram into `buf` (a longer one is cut to its size) and
  // returns its length. Waits for one, for the end of `ctx`, or for Close
  // (kErrClosed).
  virtual Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) = 0;
  Result<size_t> Read(std::span<uint8_t> buf) { return Read(buf, Context::Background()); }
  // Sends one datagram to the peer over the selected pair.
  virtual Result<void> Write(std::span<const uint8_t> datagram) = 0;

  // The addresses of the pair in use.
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
  // The candidate texts of that pair (their "typ" tells how the path was found).
  virtual std::string LocalCandidate() const = 0;
  virtual std::string RemoteCandidate() const = 0;

  virtual Result<void> Close() = 0;
};

class Agent {
 public:
  virtual ~Agent() = default;  // closes the agent

  // Starts gathering local candidates; they reach OnCandidates when it ends.
  // Only once per agent.
  virtual Result<void> GatherCandidates() = 0;
  // Adds one of the peer's candidate texts (with or without "candidate:").
  // Fails with "unmarshal candidate: <cause>" when it does not parse and
  // with "ice: rejecting unsafe remote candidate address <address>" for a
  // loopback, link-local, unspecified or multicast address. Candidates given
  // before Dial or Accept are kept until then, when the peer's credentials
  // are known. At most kMaxRemoteCandidates different texts are taken; a
  // text taken already is taken again without effect, and a new one past
  // the limit fails with kErrCandidateLimit before it is even parsed.
  virtual Result<void> AddRemoteCandidate(const std::string& candidate) = 0;
  // Runs the checks with the peer's credentials, as the controlling side
  // (Dial) or the controlled one (Accept), and returns the connection at the
  // first working pair. Fails after Config::CheckTimeout ("context deadline
  // exceeded"), at the end of `ctx`, at Close (kErrClosed), when every check
  // failed (kErrChecksFailed), or when the agent was made for the other role.
  virtual Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& ufrag, const std::string& pwd) = 0;
  virtual Result<std::shared_ptr<Conn>> Accept(const Context& ctx, const std::string& ufrag,
                                               const std::string& pwd) = 0;
  // This agent's own user fragment and password.
  virtual Result<ice::Credentials> Credentials() = 0;
  // Closes the agent and its connection; wakes a blocked Dial, Accept or
  // Read at once. Closing again does nothing.
  virtual Result<void> Close() = 0;
};

// Makes an agent. Fails with "parse STUN URL <quoted entry>: <cause>" for
// the first STUN entry that does not parse, or "create ICE agent: <cause>",
// also when fewer than kAgentDescriptorHeadroom descriptors are free. The
// agent uses the network namespace of the calling thread.
Result<std::unique_ptr<Agent>> NewAgent(Config cfg);

// The descriptors an agent made now would hold once it has gathered: its
// own and one socket per local address it may use (`exclude` and tunnel
// interfaces left out). At least kAgentDescriptors + 1.
size_t AgentDescriptors(const std::vector<std::string>& exclude);

}  // namespace holvane::ice
