// Any line through request reading, handle and the response writer gives
// exactly one line of valid UTF-8 JSON: an object with "id", "result" and
// "error" only, never both of the last two, and an "error" after a failure.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/json_reader.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/errors.h"
#include "holvane-desktop-bridge/handle.h"
#include "holvane-desktop-bridge/params.h"
#include "holvane-desktop-bridge/request.h"

namespace {

using namespace holvane;
using namespace holvane::bridge;

Bridge& fuzzBridge() {
  static Bridge* b = [] {
    auto* b = new Bridge;
    // Methods that hand the input back: as the result, as an error text, or
    // as an abort.
    b->methods.Add("echo", [](Bridge&, const Params& p) -> Result<Value> { return Value(p); });
    b->methods.Add("text", [](Bridge&, const Params& p) -> Result<Value> {
      return SortedObject({{"text", stringParam(p, "t")}, {"list", stringSliceParam(p, "l")}});
    });
    b->methods.Add("fail", [](Bridge&, const Params& p) -> Result<Value> {
      auto t = p.find("t");
      return Fail(Error(t != p.end() && t->is_string() ? t->get<std::string>() : ""));
    });
    b->methods.Add("throw", [](Bridge&, const Params&) -> Result<Value> { throw std::runtime_error("x"); });
    return b;
  }();
  return *b;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = ParseRequest(text);
  Response resp = req ? handle(fuzzBridge(), *req) : errorResponse("", kErrInvalidRequest);
  std::string line = FormatResponse(resp);

  check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  auto parsed = ParseJson(std::string_view(line).substr(0, line.size() - 1));
  check(parsed.has_value() && parsed->is_object());
  for (const auto& [key, value] : parsed->items()) check(key == "id" || key == "result" || key == "error");
  check(!(parsed->contains("result") && parsed->contains("error")));
  if (!resp.error.empty()) check(parsed->contains("error") && !parsed->at("error").get<std::string>().empty());
  return 0;
}
