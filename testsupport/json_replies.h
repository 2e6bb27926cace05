// What the stand-ins' JSON routes share: their answers, the members they
// read from request bodies, and the clock and random source of their
// records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testsupport/http_server.h"

namespace holvane::testsupport {

// {"error": text}, as the outside servers write their refusals.
Reply JsonError(int status, const std::string& text);
// `body` in the one JSON form of base/json_writer.
Reply JsonReply(const nlohmann::ordered_json& body, int status = 200);

// The request's body when it is a JSON object, or nothing.
std::optional<nlohmann::json> JsonObjectBody(const Request& req);
// The {name} segment of the request's route, its escapes undone ("" when
// absent or badly escaped).
std::string PathParam(const Request& req, const char* name);
// A text member of `body`, "" when absent or not a text.
std::string TextMember(const nlohmann::json& body, const char* key);

// Seconds since the Unix epoch: the time stamps of the stand-ins' records.
int64_t UnixNow();
// `n` bytes from the secure random source: tokens, codes.
std::string RandomBytes(size_t n);

}  // namespace holvane::testsupport
