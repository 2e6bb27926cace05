#include "media/jitter.h"

namespace holvane::media {

namespace {

// Steps forward from a to b, modulo 65,536.
int stepsFrom(uint16_t a, uint16_t b) { return static_cast<uint16_t>(b - a); }

}  // namespace

bool SeqLess(uint16_t a, uint16_t b) { return a != b && stepsFrom(a, b) < 32768; }

// The held number that every other held one comes after (lowest) or
// before; 0 when none are held.
uint16_t JitterBuffer::extremeSeq(bool lowest) const {
  bool first = true;
  uint16_t best = 0;
  for (const auto& [seq, frame] : frames_) {
    if (first || (lowest ? SeqLess(seq, best) : SeqLess(best, seq))) best = seq;
    first = false;
  }
  return best;
}

uint16_t JitterBuffer::LowestSeq() const { return extremeSeq(true); }

// The stream a buffer follows spans from 50 frames before its start (the
// next due number, or the lowest held one before priming) to 50 beyond the
// newest number it holds; anything outside is another stream.
bool JitterBuffer::startsNewStream(uint16_t seq) const {
  if (!primed_ && frames_.empty()) return false;
  const uint16_t start = primed_ ? nextSeq_ : LowestSeq();
  const int ahead = stepsFrom(start, seq);
  const int newest = frames_.empty() ? -1 : stepsFrom(start, extremeSeq(false));
  if (ahead <= newest + kJitterResyncFrames) return false;
  const int behind = 65536 - ahead;
  return behind > kJitterResyncFrames;
}

void JitterBuffer::Push(uint16_t seq, Frame frame) {
  if (startsNewStream(seq)) {
    frames_.clear();
    primed_ = false;
    refilling_ = false;
  } else if (primed_ && SeqLess(seq, nextSeq_)) {
    return;  // late: its turn has passed
  }
  frames_[seq] = std::move(frame);
}

std::pair<Frame, bool> JitterBuffer::take(uint16_t seq) {
  auto node = frames_.extract(seq);
  nextSeq_ = static_cast<uint16_t>(seq + 1);
  received_++;
  return {std::move(node.mapped()), true};
}

void JitterBuffer::resume() {
  const uint16_t lowest = LowestSeq();
  // After a drain, numbers between the last one handed out and the first
  // held never came: they are lost.
  if (primed_) lost_ += static_cast<uint64_t>(stepsFrom(nextSeq_, lowest));
  nextSeq_ = lowest;
  primed_ = true;
  refilling_ = false;
}

std::pair<Frame, bool> JitterBuffer::next() {
  const uint16_t seq = nextSeq_;
  if (frames_.contains(seq)) return take(seq);
  if (frames_.size() > static_cast<size_t>(depth_) + 2) {
    const uint16_t lowest = LowestSeq();
    lost_ += static_cast<uint64_t>(stepsFrom(seq, lowest));
    return take(lowest);
  }
  lost_++;
  nextSeq_ = static_cast<uint16_t>(seq + 1);
  return {Silence(), false};
}

std::pair<Frame, bool> JitterBuffer::Pop() {
  if (!primed_ || refilling_) {
    if (frames_.size() < static_cast<size_t>(depth_)) return {Frame{}, false};
    resume();
  }
  return next();
}

std::pair<Frame, bool> JitterBuffer::Drain() {
  if (frames_.empty()) return {Frame{}, false};
  if (!primed_ || refilling_) resume();
  auto out = next();
  if (frames_.empty()) refilling_ = true;
  return out;
}

double JitterBuffer::LossPercent() const {
  const uint64_t total = received_ + lost_;
  if (total == 0) return 0;
  return static_cast<double>(lost_) / static_cast<double>(total) * 100;
}

}  // namespace holvane::media
