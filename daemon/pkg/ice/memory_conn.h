// In-memory stand-ins of the ICE connection and agent, for tests of what
// runs on a connection (the probe protocol): a connected pair of datagram
// ends with loss and delay knobs, and an agent that hands the manager such
// an end from Dial or Accept. Used only by tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ice/agent.h"

namespace holvane::ice {

class MemoryConn : public Conn {
 public:
  // Two connected ends: what one writes, the other reads.
  static std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> Pair();
  ~MemoryConn() override;

  using Conn::Read;
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override;
  // Fails with kErrClosed once either end is closed.
  Result<void> Write(std::span<const uint8_t> datagram) override;
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }
  std::string LocalCandidate() const override { return ""; }
  std::string RemoteCandidate() const override { return ""; }
  // Closes both ends: reads on either fail with kErrClosed.
  Result<void> Close() override;

  // Drops `percent` (0 to 100) of what this end writes, spread evenly
  // (50: every other datagram), without an error, as a lossy path does.
  void SetLoss(int percent);
  // Holds what this end writes back for `d` before the other end reads it.
  void SetDelay(Duration d);
  // Datagrams written on this end and bytes of them, dropped ones included.
  size_t Written() const;
  size_t WrittenBytes() const;

 private:
  struct Shared;
  MemoryConn(std::shared_ptr<Shared> shared, int side, AddrPort local, AddrPort remote);

  std::shared_ptr<Shared> shared_;
  const int side_;  // 0 or 1: which queue this end reads
  const AddrPort local_, remote_;
};

// An agent whose Dial and Accept give the connections it was made with,
// and whose gathering ends at once without candidates. Accept can be held
// back until Release, so a test can attach two connections to one session.
class MemoryAgent : public Agent {
 public:
  MemoryAgent(Config cfg, std::shared_ptr<Conn> dialConn, std::shared_ptr<Conn> acceptConn, bool holdAccept = false);
  ~MemoryAgent() override;

  Result<void> GatherCandidates() override;
  Result<void> AddRemoteCandidate(const std::string&) override { return Ok(); }
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& ufrag, const std::string& pwd) override;
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx, const std::string& ufrag, const std::string& pwd) override;
  Result<ice::Credentials> Credentials() override;
  Result<void> Close() override;

  // Lets a held Accept return.
  void Release();

 private:
  Result<std::shared_ptr<Conn>> give(std::shared_ptr<Conn> conn, const Context& ctx, bool held);

  const Config cfg_;
  const std::shared_ptr<Conn> dialConn_, acceptConn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdAccept_;
  bool closed_ = false;
};

}  // namespace holvane::ice
