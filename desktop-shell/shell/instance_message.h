// What a second start of the application hands the running one: its working
// directory and its arguments (the program path first).
//
// Form: "HVI1", then a 32-bit big-endian count of arguments, then the
// working directory and each argument as a 32-bit big-endian length and
// its bytes. Every message is at most kInstanceMessageMax bytes; one that
// is longer, cut short or followed by more bytes is refused whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::desktop {

struct InstanceMessage {
  std::string cwd;
  std::vector<std::string> args;

  bool operator==(const InstanceMessage&) const = default;
};

// Fails when the message would exceed kInstanceMessageMax.
Result<std::string> EncodeInstanceMessage(const InstanceMessage& message);

Result<InstanceMessage> DecodeInstanceMessage(std::string_view bytes);

}  // namespace holvane::desktop
