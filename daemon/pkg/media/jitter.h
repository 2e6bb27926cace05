// The per-peer jitter buffer: puts a peer's frames back in sequence order,
// a fixed number of frames behind, and counts the numbers whose turn came
// without a frame.
//
// The engine calls Push for every datagram that opens and decodes, then
// Pop once. In steady flow the buffer holds depth - 1 frames after a pop.
// Two rules keep the delay and the memory bounded:
//  - when the number due is missing and more than depth + 2 frames are
//    held, the buffer jumps to the lowest held number and counts the
//    skipped ones as lost (otherwise every loss would add one frame of
//    delay for the rest of the call);
//  - a number more than 50 frames behind the next due, or more than 50
//    beyond the newest one known, starts a new stream (the peer's engine
//    restarted): the buffer empties and primes afresh from it, as a new
//    buffer would. The counters are kept.
//  - when its sender goes quiet (a talk spurt ends), the engine drains what
//    the buffer holds, one frame per frame time (Drain); a buffer drained
//    empty fills up to its depth again before the next spurt plays, so
//    every spurt gets the same protection against jitter, while numbers
//    that have already had their turn stay late.
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "media/constants.h"

namespace holvane::media {

// a comes before b in 16-bit sequence-number order.
bool SeqLess(uint16_t a, uint16_t b);

class JitterBuffer {
 public:
  explicit JitterBuffer(int depth = kDefaultJitterDepth) : depth_(depth) {}

  void Push(uint16_t seq, Frame frame);
  // The next frame in order and true, or silence and false when its
  // number is missing (counted lost), or nothing and false while the
  // buffer still fills up to its depth.
  std::pair<Frame, bool> Pop();
  // Called once per frame time while no datagram arrives: the next frame
  // in order, as Pop hands it out, without waiting for the depth to be
  // reached; nothing and false once the buffer is empty.
  std::pair<Frame, bool> Drain();

  // The first held number in sequence order (0 when none are held).
  uint16_t LowestSeq() const;
  // lost / (received + lost) * 100, 0 before any turn.
  double LossPercent() const;
  static Frame Silence() { return Frame(kFrameSamples, 0); }

  size_t Held() const { return frames_.size(); }
  uint64_t Received() const { return received_; }
  uint64_t Lost() const { return lost_; }
  bool Primed() const { return primed_; }

 private:
  uint16_t extremeSeq(bool lowest) const;
  bool startsNewStream(uint16_t seq) const;
  // Starts (or, after a drain, resumes) handing out at the lowest held number.
  void resume();
  // The frame due now, or silence for a missing one.
  std::pair<Frame, bool> next();
  std::pair<Frame, bool> take(uint16_t seq);

  const int depth_;
  std::map<uint16_t, Frame> frames_;
  uint16_t nextSeq_ = 0;
  bool primed_ = false;
  bool refilling_ = false;  // drained empty: fill up to the depth again
  uint64_t received_ = 0;
  uint64_t lost_ = 0;
};

}  // namespace holvane::media
