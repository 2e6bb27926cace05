// The schema's name of an enum number, or its decimal digits for a number
// outside the schema (enums are open: such numbers survive decoding).
#pragma once

#include <string>

#include "holvane/v1/daemon.pb.h"
#include "holvane/v1/media.pb.h"

namespace holvane::v1 {

inline std::string EnumValueName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

inline std::string PathValueName(int number) { return EnumValueName(Path_descriptor(), number); }
inline std::string VoiceInputModeValueName(int number) { return EnumValueName(VoiceInputMode_descriptor(), number); }

}  // namespace holvane::v1
