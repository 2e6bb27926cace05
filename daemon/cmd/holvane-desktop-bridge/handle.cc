/*
 * Turns one request into one response: handle passes the method and parameters to dispatch, which
 * finds the handler in the bridge's method table and runs it. Failures and exceptions both end as
 * error text in the response.
 */
#include "holvane-desktop-bridge/handle.h"

#include "holvane-desktop-bridge/errors.h"

namespace holvane::bridge {

namespace {

// The parameter set, without a copy: a deeply nested one would be copied
// by recursion.
Result<const Params*> paramSet(const std::optional<nlohmann::json>& raw) {
  static const Params kEmpty = Params::object();
  // Absent, null and "" all mean no parameters. The shared empty set is static, so the returned
  // pointer outlives this call.
  if (!raw || raw->is_null() || (raw->is_string() && raw->get_ref<const std::string&>().empty())) return &kEmpty;
  if (!raw->is_object()) return Fail(kErrInvalidParameters);
  return &*raw;
}

}  // namespace

Result<Value> dispatch(Bridge& b, std::string_view method, const std::optional<nlohmann::json>& params) {
  auto set = paramSet(params);
  if (!set) return Fail(set.error());
  const Handler* handler = b.methods.Find(method);
  if (handler == nullptr) return Fail(kErrUnsupportedMethod);
  return (*handler)(b, **set);
}

std::string safeError(const Error& err) {
  const std::string& text = err.Text();
  if (text.empty()) return kErrRequestFailed.Text();
  return text.substr(0, kMaxErrorBytes);
}

Response handle(Bridge& b, const Request& req) {
  Response resp;
  resp.id = req.id;
  try {
    auto result = dispatch(b, req.method, req.params);
    if (result) {
      resp.result = std::move(*result);
    } else {
      resp.error = safeError(result.error());
    }
  } catch (...) {
    // Drops any result already set, so the response carries only the error.
    resp.result = nullptr;
    resp.error = kErrBridgeInternal.Text();
  }
  return resp;
}

}  // namespace holvane::bridge
