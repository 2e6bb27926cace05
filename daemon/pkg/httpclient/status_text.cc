/*
 * Turns a status code into its phrase by binary search in a sorted constant table, and picks the
 * text that explains a refused request. The server's own message in the body comes first, and the
 * table is the fallback, so a body that is not JSON or has another shape is no error here.
 */
#include "httpclient/status_text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_reader.h"

namespace holvane::httpclient {

namespace {

// Sorted by code. RFC 9110 section 15 with its wording (413 "Content Too
// Large", 422 "Unprocessable Content"), plus the codes of other RFCs in the
// IANA registry that servers commonly send (102, 103, 207, 208, 226, 423,
// 424, 425, 428, 429, 431, 451, 506, 507, 508, 510, 511).
constexpr std::array<std::pair<int, std::string_view>, 61> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// The binary search in StatusText relies on this order, so an entry put in the wrong place stops
// the build. So does an array size larger than the list: the spare elements would be code 0 after
// 511.
static_assert(std::is_sorted(kPhrases.begin(), kPhrases.end()));

}  // namespace

std::string_view StatusText(int status) {
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                             [](const auto& entry, int code) { return entry.first < code; });
  // lower_bound gives the first code not below status, which may be another one: 306 lands on 307
  // and yields "", while 600 reaches the end.
  if (it == kPhrases.end() || it->first != status) return "";
  return it->second;
}

std::string RefusalText(int status, std::string_view body) {
  // With status 403, {"error":"quota exceeded"} gives "quota exceeded", while {"error":""},
  // {"error":5}, [] and plain text all give "Forbidden".
  if (auto doc = ParseJson(body); doc && doc->is_object()) {
    auto it = doc->find("error");
    // The type is tested before get_ref, which needs a string. The text is returned as a copy
    // because doc ends with this block.
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::string(StatusText(status));
}

}  // namespace holvane::httpclient
