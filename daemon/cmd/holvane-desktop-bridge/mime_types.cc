/*
 * Picks a file's MIME type from its name alone; the file itself is never opened. detectMIME takes
 * the extension, asks the system table first and the built-in one only when the first has no
 * entry, then strips parameters. Both tables are function-local statics, built once on first use
 * and shared by later calls.
 */
#include "holvane-desktop-bridge/mime_types.h"

#include "base/private_file.h"
#include "base/strings.h"

namespace holvane::bridge {

namespace {

// For a system whose table lacks them: the types a room's files most often
// have.
const MIMETypes& builtinTypes() {
  static const MIMETypes types = {
      {"css", "text/css"},        {"gif", "image/gif"},         {"html", "text/html"},        {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},      {"js", "text/javascript"},    {"json", "application/json"}, {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},       {"pdf", "application/pdf"},   {"png", "image/png"},         {"svg", "image/svg+xml"},
      {"txt", "text/plain"},      {"wasm", "application/wasm"}, {"webp", "image/webp"},       {"xml", "text/xml"},
      {"zip", "application/zip"},
  };
  return types;
}

const MIMETypes& systemTypes() {
  // Read on first use; a system without the file has only the built-ins.
  static const MIMETypes types = ParseMIMETypes(ReadWholeFile(kSystemMIMETypesFile).value_or(""));
  return types;
}

// The extension of the path's final element without its dot, lower-cased;
// "" when it has none.
std::string extensionOf(std::string_view path) {
  // Cutting at the last separator first keeps a dot in a directory name out: "a.d/file" has no
  // extension, "x.tar.GZ" gives "gz", and "name." gives "".
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : ToLower(name.substr(dot + 1));
}

}  // namespace

MIMETypes ParseMIMETypes(std::string_view text) {
  MIMETypes out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Cut before the words are split, so a comment may also follow entries: "text/html html HTM #
    // web" maps html and htm to text/html.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    for (;;) {
      line = TrimSpace(line);
      if (line.empty()) break;
      size_t blank = line.find_first_of(" \t\r");
      std::string_view word = line.substr(0, blank);
      line.remove_prefix(word.size());
      // The line's first word is the type and each later one an extension; a type with no
      // extensions adds nothing.
      if (type.empty()) {
        type = word;
      } else {
        // emplace leaves an existing key alone, which is what makes the first listing win.
        out.emplace(ToLower(word), std::string(type));
      }
    }
  }
  return out;
}

std::string detectMIME(std::string_view path) { return detectMIME(path, systemTypes()); }

std::string detectMIME(std::string_view path, const MIMETypes& system) {
  std::string ext = extensionOf(path);
  if (ext.empty()) return kDefaultMIMEType;
  std::string_view type;
  if (auto it = system.find(ext); it != system.end()) {
    type = it->second;
  } else if (auto builtin = builtinTypes().find(ext); builtin != builtinTypes().end()) {
    type = builtin->second;
  }
  // "text/html; charset=utf-8" becomes "text/html". With no entry in either table the view is
  // still empty, passes through unchanged and yields the default.
  type = TrimSpace(type.substr(0, type.find(';')));
  return type.empty() ? kDefaultMIMEType : std::string(type);
}

}  // namespace holvane::bridge
