// Finds where the first JSON value in a byte stream ends, one byte at a
// time, so that a reader can stop exactly there. It tracks nesting and
// strings only; the value's text is parsed properly afterwards.
#pragma once

#include <cstddef>

namespace holvane::ipc {

// JSON's insignificant whitespace, which may stand between values.
inline bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class JsonValueScanner {
 public:
  enum class Step {
    kBlank,     // a blank before the value: not part of it
    kTaken,     // the byte belongs to the value, which goes on
    kComplete,  // the byte ends the value (and belongs to it)
    kBeyond,    // the value had ended just before this byte (a bare
                // number or literal ends at the first byte that cannot
                // continue it); the byte is not part of it
  };

  // Feeds the next byte. After kComplete or kBeyond the scanner is done.
  Step Feed(char c);

  // At the end of the stream: true when what was fed is a whole value
  // (only a bare number or literal can end this way).
  bool CompleteAtEnd() const { return state_ == State::kScalar; }
  // True once a byte of the value has been fed.
  bool Started() const { return state_ != State::kBefore; }

 private:
  enum class State { kBefore, kContainer, kTopString, kScalar, kDone };
  State state_ = State::kBefore;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace holvane::ipc
