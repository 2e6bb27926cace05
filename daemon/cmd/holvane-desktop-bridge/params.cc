/*
 * Reads typed values out of a request's JSON parameters without failing on a wrong type. Each
 * reader finds the member through one shared lookup and checks its JSON type before converting,
 * because nlohmann's get throws on a mismatch.
 */
#include "holvane-desktop-bridge/params.h"

#include "base/strings.h"

namespace holvane::bridge {

namespace {

// Null when p is no object or lacks the key. A JSON null gives a pointer to that null, which the
// callers' type checks turn down. The pointer goes into p and lasts no longer than p does.
const nlohmann::json* member(const Params& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

std::string trimmedText(const nlohmann::json& v) {
  return std::string(TrimUnicodeSpace(v.get_ref<const std::string&>()));
}

}  // namespace

std::string stringParam(const Params& p, std::string_view key) {
  const nlohmann::json* v = member(p, key);
  return v != nullptr && v->is_string() ? trimmedText(*v) : "";
}

double numberParam(const Params& p, std::string_view key, double fallback) {
  const nlohmann::json* v = member(p, key);
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

bool boolParam(const Params& p, std::string_view key) {
  const nlohmann::json* v = member(p, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> stringSliceParam(const Params& p, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = member(p, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (!item.is_string()) continue;
    // Trimmed before the test for empty, so an element of blanks alone is dropped as well.
    if (std::string text = trimmedText(item); !text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string pathSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '/' && c != '\\' && c != '?' && c != '#') out += c;
  }
  return out;
}

}  // namespace holvane::bridge
