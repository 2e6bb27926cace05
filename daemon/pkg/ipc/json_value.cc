/*
 * Finds the end of the first JSON value with a state machine that takes one byte per Feed call.
 * The first non-blank byte chooses between bracket counting, a top-level string and a bare scalar.
 * The state lives in members, so a value may be split across reads at any byte. Once the value has
 * ended, every further byte gives kBeyond.
 */
#include "ipc/json_value.h"

namespace holvane::ipc {

namespace {

// Bytes that can continue a bare number or literal (true, false, null).
bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

}  // namespace

JsonValueScanner::Step JsonValueScanner::Feed(char c) {
  switch (state_) {
    case State::kBefore:
      if (IsJSONBlank(c)) return Step::kBlank;
      if (c == '{' || c == '[') {
        state_ = State::kContainer;
        depth_ = 1;
        return Step::kTaken;
      }
      if (c == '"') {
        state_ = State::kTopString;
        return Step::kTaken;
      }
      // Anything else is a bare number or literal, or garbage that the
      // parser will refuse; garbage ends at once.
      if (!isScalarByte(c)) {
        state_ = State::kDone;
        return Step::kComplete;
      }
      state_ = State::kScalar;
      return Step::kTaken;

    case State::kContainer:
      if (inString_) {
        // In "a\"}" the backslash sets escaped_, so the next quote does not end the string and the
        // brace is not counted.
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
        return Step::kTaken;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        depth_++;
      } else if (c == '}' || c == ']') {
        // For {"a":[1]} the depth runs 1, 2, 1, 0. Bracket kinds are not matched, so {] also
        // completes; the parser must refuse it.
        if (--depth_ == 0) {
          state_ = State::kDone;
          return Step::kComplete;
        }
      }
      return Step::kTaken;

    case State::kTopString:
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        state_ = State::kDone;
        return Step::kComplete;
      }
      return Step::kTaken;

    case State::kScalar:
      // A scalar's end shows only in the byte after it: in 42, the comma gives kBeyond.
      if (isScalarByte(c)) return Step::kTaken;
      state_ = State::kDone;
      return Step::kBeyond;

    case State::kDone:
      break;
  }
  return Step::kBeyond;
}

}  // namespace holvane::ipc
