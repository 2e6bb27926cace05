/*
 * Each connected pair shares one locked state: a write stamps a datagram with its due time and
 * queues it for the opposite end, and a read sleeps until the head of its own queue is due. The
 * agent hands out connections made beforehand, so no checks run, and its waits use a lock of their
 * own. Every wait is woken by new state, by closing or by the caller's context, and rechecks its
 * conditions under the lock.
 */
#include "ice/memory_conn.h"

#include <algorithm>
#include <thread>

namespace holvane::ice {

// Both ends' queues, knobs and counters under one lock.
struct MemoryConn::Shared {
  struct Datagram {
    TimePoint due;
    std::vector<uint8_t> data;
  };
  // Indexed by end: end 0 writes by the knobs and counters of dirs[0] but queues into dirs[1].
  struct Direction {
    std::deque<Datagram> queue;  // what the other end wrote, for this end
    int lossPercent = 0;         // of what this end writes
    Duration delay{};
    size_t written = 0, writtenBytes = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  Direction dirs[2];
};

std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> MemoryConn::Pair() {
  auto shared = std::make_shared<Shared>();
  const AddrPort a{IpAddr::Parse("192.0.2.1").value(), 40001}, b{IpAddr::Parse("192.0.2.2").value(), 40002};
  return {std::shared_ptr<MemoryConn>(new MemoryConn(shared, 0, a, b)),
          std::shared_ptr<MemoryConn>(new MemoryConn(shared, 1, b, a))};
}

MemoryConn::MemoryConn(std::shared_ptr<Shared> shared, int side, AddrPort local, AddrPort remote)
    : shared_(std::move(shared)), side_(side), local_(local), remote_(remote) {}

// Dropping one end closes the pair, so the surviving end's reads and writes fail from then on.
MemoryConn::~MemoryConn() { (void)Close(); }

Result<size_t> MemoryConn::Read(std::span<uint8_t> buf, const Context& ctx) {
  // Taking the lock before notifying keeps a cancellation from falling between the reader's ctx
  // check and its wait, where the wakeup would be lost.
  DoneRegistration reg = ctx.OnDone([s = shared_] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(shared_->mu);
  auto& q = shared_->dirs[side_].queue;
  for (;;) {
    // Checked before the queue, so datagrams still queued at closing are never delivered.
    if (shared_->closed) return Fail(kErrClosed);
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!q.empty()) {
      const TimePoint now = std::chrono::steady_clock::now();
      if (q.front().due <= now) break;
      // Only the head counts: after the delay is shortened, a newer datagram still waits behind an
      // older one, which keeps the order.
      shared_->cv.wait_until(lk, q.front().due);
    } else {
      shared_->cv.wait(lk);
    }
  }
  auto d = std::move(q.front().data);
  q.pop_front();
  // A datagram longer than the buffer loses its tail; the next read starts at the next datagram.
  const size_t n = std::min(buf.size(), d.size());
  std::copy_n(d.begin(), n, buf.begin());
  return n;
}

Result<void> MemoryConn::Write(std::span<const uint8_t> datagram) {
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->closed) return Fail(kErrClosed);
    auto& mine = shared_->dirs[side_];
    const size_t i = mine.written++;
    mine.writtenBytes += datagram.size();
    // Evenly spread: the i-th datagram is dropped when the running count of
    // drops goes up at it.
    const auto drops = [&](size_t k) { return k * static_cast<size_t>(mine.lossPercent) / 100; };
    // At 30 percent, drops(3) is 0 and drops(4) is 1, so the fourth datagram goes, then the
    // seventh and the tenth.
    if (drops(i + 1) > drops(i)) return Ok();
    shared_->dirs[1 - side_].queue.push_back(
        {std::chrono::steady_clock::now() + mine.delay, std::vector<uint8_t>(datagram.begin(), datagram.end())});
  }
  // Both ends wait on the same variable, so waking a single waiter could pick the wrong end's
  // reader.
  shared_->cv.notify_all();
  return Ok();
}

Result<void> MemoryConn::Close() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
  return Ok();
}

void MemoryConn::SetLoss(int percent) {
  std::lock_guard lk(shared_->mu);
  shared_->dirs[side_].lossPercent = std::clamp(percent, 0, 100);
}

void MemoryConn::SetDelay(Duration d) {
  std::lock_guard lk(shared_->mu);
  // Affects later writes only, since queued datagrams keep their due time.
  shared_->dirs[side_].delay = d;
}

size_t MemoryConn::Written() const {
  std::lock_guard lk(shared_->mu);
  return shared_->dirs[side_].written;
}

size_t MemoryConn::WrittenBytes() const {
  std::lock_guard lk(shared_->mu);
  return shared_->dirs[side_].writtenBytes;
}

MemoryAgent::MemoryAgent(Config cfg, std::shared_ptr<Conn> dialConn, std::shared_ptr<Conn> acceptConn, bool holdAccept)
    : cfg_(std::move(cfg)),
      dialConn_(std::move(dialConn)),
      acceptConn_(std::move(acceptConn)),
      holdAccept_(holdAccept) {}

MemoryAgent::~MemoryAgent() { (void)Close(); }

// The thread gets its own copy of the callback, so it needs nothing of the agent, which may be
// gone by then.
Result<void> MemoryAgent::GatherCandidates() {
  // As the real agent: the report comes on a thread of its own.
  if (cfg_.OnCandidates) std::thread(cfg_.OnCandidates, std::vector<std::string>{}).detach();
  return Ok();
}

Result<std::shared_ptr<Conn>> MemoryAgent::Dial(const Context& ctx, const std::string&, const std::string&) {
  return give(dialConn_, ctx, false);
}

Result<std::shared_ptr<Conn>> MemoryAgent::Accept(const Context& ctx, const std::string&, const std::string&) {
  return give(acceptConn_, ctx, true);
}

Result<std::shared_ptr<Conn>> MemoryAgent::give(std::shared_ptr<Conn> conn, const Context& ctx, bool held) {
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // Dial passes held as false and so never blocks here. Closing takes precedence over
  // cancellation, and a missing connection is reported only after the hold ends.
  cv_.wait(lk, [&] { return closed_ || ctx.Done() || !(held && holdAccept_); });
  if (closed_) return Fail(kErrClosed);
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!conn) return Fail(kErrChecksFailed);
  return conn;
}

Result<ice::Credentials> MemoryAgent::Credentials() { return ice::Credentials{"mem", "memory-agent-password-00"}; }

Result<void> MemoryAgent::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  cv_.notify_all();
  // Closing the agent ends its connections, as with the real one.
  if (dialConn_) (void)dialConn_->Close();
  if (acceptConn_) (void)acceptConn_->Close();
  return Ok();
}

// The hold does not come back: later Accepts pass straight through too.
void MemoryAgent::Release() {
  {
    std::lock_guard lk(mu_);
    holdAccept_ = false;
  }
  cv_.notify_all();
}

}  // namespace holvane::ice
