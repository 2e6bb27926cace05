/*
 * Registers this device and keeps the token it is given. EnrollDevice gets the key pair, sends the
 * public half through deviceRequest, has DecodeEnrollResult read the reply, checks the token and
 * stores it last. The first failing step ends the run, so device.token is not touched unless the
 * reply has passed the checks.
 */
#include "client/enroll.h"

#include <filesystem>
#include <limits>

#include "base/constants.h"
#include "base/json_writer.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "client/device_request.h"
#include "wg/keypair.h"

namespace holvane::client {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

constexpr std::string_view kEnrollPath = "/api/devices/enroll";

// Worded with an article to fit messages such as: "id" is an integer, expected a string.
std::string_view kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a number with a fraction or exponent";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    default:
      return "null";
  }
}

// The member `key` of `doc`, or null when absent.
const json* member(const json& doc, const char* key) {
  // Absent and null become the same null pointer here, which is why the readers below leave their
  // target untouched for both. Otherwise the pointer leads into doc and is valid only as long as
  // doc is.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readText(const json& doc, const char* key, std::string& out) {
  const json* v = member(doc, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Failf("\"{}\" is {}, expected a string", key, kindOf(*v));
  out = v->get<std::string>();
  return Ok();
}

Result<void> readInt(const json& doc, const char* key, std::optional<int64_t>& out) {
  const json* v = member(doc, key);
  if (v == nullptr) return Ok();
  // nlohmann keeps 1.5 as a float and would truncate it on conversion, so
  // the type is checked here.
  if (v->is_number_unsigned()) {
    // A non-negative integer is parsed as unsigned 64-bit, so 9223372036854775808, one past the
    // signed maximum, gets this far. The conversion below would turn it into a negative number.
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("\"{}\" is out of range for a 64-bit integer", key);
    }
  } else if (!v->is_number_integer()) {
    return Failf("\"{}\" is {}, expected an integer", key, kindOf(*v));
  }
  out = v->get<int64_t>();
  return Ok();
}

// Goes through the optional overload so that an absent member keeps the value already in out,
// which is 0 for created_at.
Result<void> readInt(const json& doc, const char* key, int64_t& out) {
  std::optional<int64_t> v;
  if (auto r = readInt(doc, key, v); !r) return r;
  if (v) out = *v;
  return Ok();
}

}  // namespace

Result<EnrollResult> DecodeEnrollResult(const json& doc) {
  EnrollResult r;
  // A null reply is an empty record and no error; judging the missing token is left to
  // EnrollDevice.
  if (doc.is_null()) return r;
  if (!doc.is_object()) return Failf("the reply is {}, expected an object", kindOf(doc));
  // The braces run all the reads, left to right, before the loop looks at the first outcome. With
  // both "id" and "name" of the wrong type, the error names "id".
  for (auto step : {readText(doc, "id", r.ID), readText(doc, "public_key", r.PublicKey), readText(doc, "name", r.Name),
                    readInt(doc, "created_at", r.CreatedAt), readInt(doc, "last_used", r.LastUsed),
                    readInt(doc, "revoked_at", r.RevokedAt), readText(doc, "device_token", r.DeviceToken)}) {
    if (!step) return Fail(step.error());
  }
  return r;
}

Result<void> writePrivateFile(const std::string& path, std::string_view data) {
  if (auto made = MakePrivateDirs(fs::path(path).parent_path()); !made) return made;
  return ReplacePrivateFile(path, data);
}

Result<EnrollResult> EnrollDevice(const Context& ctx, const httpclient::Client* httpClient, std::string_view controlURL,
                                  const std::string& stateDir, std::string_view userToken, std::string_view name) {
  auto pair = wg::LoadOrCreateKeyPair((fs::path(stateDir) / "wg.key").string());
  if (!pair) return Fail("load device WireGuard key", pair.error());

  // Encoded ahead of the call, so a body that cannot be encoded fails before anything is sent.
  auto body = EncodeJson(json{{"name", TrimSpace(name)}, {"public_key", pair->PublicKeyBase64()}});
  if (!body) return Fail(body.error());

  EnrollResult result;
  auto sent = deviceRequest(ctx, httpClient, "POST", controlURL, kEnrollPath, userToken, *body,
                            [&](const json& doc) -> Result<void> {
                              auto decoded = DecodeEnrollResult(doc);
                              if (!decoded) return Fail(decoded.error());
                              // Set only once the whole reply has decoded. For an empty 2xx body
                              // deviceRequest does not call this function, and the token check
                              // below then sees an empty token.
                              result = std::move(*decoded);
                              return Ok();
                            });
  if (!sent) return Fail(sent.error());

  // The token is stored as one line and sent in a header later: one that
  // holds a control character (a line feed would make it two lines) is as
  // unusable as one with another prefix.
  if (!result.DeviceToken.starts_with(kDeviceTokenPrefix) || HasControlCharacter(result.DeviceToken)) {
    return Fail(Error("control returned an invalid device credential"));
  }
  // Stored before the return, so success means the token is on disk. The line feed belongs to the
  // file alone; the returned token has none.
  if (auto stored = writePrivateFile((fs::path(stateDir) / "device.token").string(), result.DeviceToken + "\n");
      !stored) {
    return Fail("store device credential", stored.error());
  }
  return result;
}

}  // namespace holvane::client
