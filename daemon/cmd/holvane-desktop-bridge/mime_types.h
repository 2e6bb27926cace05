// MIME types of local files by their extension, for uploads.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace holvane::bridge {

// The system's table of types by extension (package media-types).
inline constexpr const char* kSystemMIMETypesFile = "/etc/mime.types";

// What a file of no known type is sent as.
inline constexpr const char* kDefaultMIMEType = "application/octet-stream";

// Types by extension: lower-case extensions without their dot.
using MIMETypes = std::map<std::string, std::string, std::less<>>;

// The table of a mime.types text: "type/subtype ext ext ..." lines, "#"
// comments. An extension listed twice keeps its first type.
MIMETypes ParseMIMETypes(std::string_view text);

// The type of the file at `path` by its extension: the text from the last
// "." of the final element ("/" and "\" both end an element), looked up in
// lower case in the system's table (read once), then in a small table of
// common web types; up to a ";" and trimmed; kDefaultMIMEType when there is
// no extension or no entry.
std::string detectMIME(std::string_view path);
// The same against `system` in place of the system's table.
std::string detectMIME(std::string_view path, const MIMETypes& system);

}  // namespace holvane::bridge
