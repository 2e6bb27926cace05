/*
 * Keeps the IPC key on disk as hex text and reads it back. LoadKey and LoadOrCreateKey both go
 * through parseKey, so daemon and clients accept exactly the same files. Only LoadOrCreateKey
 * writes, and only after a read failed because the file was missing; a file that does not parse is
 * reported and left alone.
 */
#include "ipc/key.h"

#include <openssl/rand.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/sys_error.h"

namespace holvane::ipc {

namespace fs = std::filesystem;

namespace {

// Builds texts such as "decode ipc key /k: key has 31 bytes, want 32" and passes the cause along
// with the text.
Error withPath(std::string_view step, const std::string& path, const Error& cause) {
  return Error::WithCause(fmt::format("{} ipc key {}: {}", step, path, cause.Text()), cause);
}

Result<IPCKey> parseKey(const std::string& path, std::string_view content) {
  // The line feed and any blanks an editor may have left around the digits.
  const char* ws = " \t\r\n";
  size_t b = content.find_first_not_of(ws);
  size_t e = content.find_last_not_of(ws);
  // For "ab\n", b is 0 and e is 1, giving two digits. An empty or all-blank file has no such
  // positions; it becomes an empty view, which the length check below refuses.
  std::string_view digits = b == std::string_view::npos ? std::string_view() : content.substr(b, e - b + 1);
  auto raw = HexDecode(digits);
  if (!raw) return Fail(withPath("decode", path, raw.error()));
  if (raw->size() != kHMACKeyLen) {
    return Fail(withPath("decode", path, Errorf("key has {} bytes, want {}", raw->size(), kHMACKeyLen)));
  }
  IPCKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<IPCKey> readKey(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail(withPath("read", path, content.error()));
  return parseKey(path, *content);
}

}  // namespace

std::string FormatKey(const IPCKey& key) { return HexEncode(key) + "\n"; }

Result<IPCKey> LoadKey(const std::string& path) {
  if (path.empty()) return Fail(Error("empty ipc key path"));
  return readKey(path);
}

Result<IPCKey> LoadOrCreateKey(const std::string& path) {
  if (path.empty()) return Fail(Error("empty ipc key path"));
  auto content = ReadWholeFile(path);
  if (content) return parseKey(path, *content);
  // Only a missing file leads to creation. Any other failure, such as denied permission, stops
  // here, so an existing key is not mistaken for an absent one.
  if (ErrnoOf(content.error()) != ENOENT) return Fail(withPath("read", path, content.error()));

  if (auto made = MakePrivateDirs(fs::path(path).parent_path()); !made) {
    return Fail(withPath("create", path, made.error()));
  }
  IPCKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(withPath("create", path, Error("random source failed")));
  }
  // Exclusive creation settles the race between daemons: exactly one of them makes the file and
  // keeps the key it generated.
  auto created = CreatePrivateFileExclusive(path, FormatKey(key));
  if (!created) return Fail(withPath("create", path, created.error()));
  if (*created) return key;
  // Another daemon created the file first: its key is the one clients read.
  return readKey(path);
}

}  // namespace holvane::ipc
