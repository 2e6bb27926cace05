// The packet path's building blocks: packet buffers, batches of them,
// pools that recycle both, and the fixed-size queues between the threads.
// After warm-up nothing on the packet path allocates.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/constants.h"

namespace holvane::wireguard {

class Peer;
struct Keypair;

// One packet. Outbound, the plaintext starts at data + 16 so that the
// transport header is written in front of it in place; inbound, the whole
// datagram starts at data and is decrypted in place.
//
// Each element is a mapping of its own, with the bookkeeping in front of
// the buffer: only the pages a packet touches become resident (one for a
// packet up to about 4 KB), and an element given back to the system (Pool
// trimming) returns its memory at once, which a heap would keep.
struct Element {
  size_t size = 0;  // outbound: plaintext length; inbound: datagram length; after crypto: message or plaintext
  uint64_t counter = 0;
  bool ok = false;  // inbound: the datagram authenticated
  // Inbound only: whose key opened it and where it came from.
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  EndpointPtr endpoint;
  alignas(64) uint8_t data[kMaxMessageSize + kPaddingMultiple];

  // Leaves the buffer as mapped (zero pages, not yet resident).
  Element() {}
  static void* operator new(size_t bytes);
  static void operator delete(void* p, size_t bytes);

  uint8_t* Payload() { return data + kMessageTransportHeaderSize; }
  // Forgets the packet. A large one gives back the pages it touched
  // beyond the first, so that a resting element holds one page.
  void Reset();
};

// A group of packets that move through the pipeline together: encrypted or
// decrypted by one worker, then sent or written in order.
struct Batch {
  enum class Kind { kEncrypt, kDecrypt, kRaw };
  Kind kind = Kind::kEncrypt;
  std::atomic<uint32_t> done{0};  // set by the crypto worker (kRaw: at once)
  size_t n = 0;
  Element* elems[kMaxBatchSize] = {};
  // Outbound: the keypair all packets are encrypted under, and the peer.
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  int mtu = 0;

  void MarkDone() {
    done.store(1, std::memory_order_release);
    done.notify_all();
  }
  void WaitDone() {
    while (done.load(std::memory_order_acquire) == 0) done.wait(0, std::memory_order_acquire);
  }
};

// A free list of T, growing on demand. Trim gives back what lay unused:
// called once per interval, it frees as many items as the free list never
// went below since the last call (so a steady load keeps what it uses, and
// the surplus of a burst goes once the burst is over), keeping `reserve`.
template <typename T>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  ~Pool() {
    for (T* t : free_) delete t;
  }
  T* Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        T* t = free_.back();
        free_.pop_back();
        minFree_ = std::min(minFree_, free_.size());
        return t;
      }
      minFree_ = 0;
      ++allocated_;
    }
    return new T;
  }
  void Put(T* t) {
    std::lock_guard lk(mu_);
    free_.push_back(t);
  }
  // Returns how many items were freed.
  size_t Trim(size_t reserve) {
    std::vector<T*> unused;
    {
      std::lock_guard lk(mu_);
      size_t n = minFree_ > reserve ? std::min(minFree_ - reserve, free_.size()) : 0;
      unused.assign(free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
      free_.resize(free_.size() - n);
      allocated_ -= n;
      minFree_ = free_.size();
    }
    for (T* t : unused) delete t;
    return unused.size();
  }
  // Items that exist: in use and free.
  size_t Allocated() const {
    std::lock_guard lk(mu_);
    return allocated_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<T*> free_;
  size_t minFree_ = 0;  // the fewest free items since the last Trim
  size_t allocated_ = 0;
};

// A fixed-capacity queue between threads. Push waits for room (or fails
// once closed); TryPush never waits; Pop waits for an item and hands out
// what is left after Close before reporting the end.
template <typename T>
class RingQueue {
 public:
  explicit RingQueue(size_t capacity) : items_(capacity) {}

  bool Push(T item) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || count_ < items_.size(); });
    if (closed_) return false;
    putLocked(std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }
  bool TryPush(T item) {
    std::unique_lock lk(mu_);
    if (closed_ || count_ == items_.size()) return false;
    putLocked(std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || count_ > 0; });
    if (count_ == 0) return std::nullopt;
    T item = std::move(items_[head_]);
    head_ = (head_ + 1) % items_.size();
    --count_;
    lk.unlock();
    notFull_.notify_one();
    return item;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  void putLocked(T item) {
    items_[(head_ + count_) % items_.size()] = std::move(item);
    ++count_;
  }
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<T> items_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};

}  // namespace holvane::wireguard
