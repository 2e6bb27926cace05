/*
 * Makes, formats, parses and stores the relay key pair. Both text parsers go through one helper
 * that differs only in the prefix it expects. Loading reads the file first and generates a key
 * only when none exists; a key read from the file passes through the private-key parser, while a
 * freshly created one is returned directly. Failures come back as results, prefixed with the step
 * that failed.
 */
#include "derp/nodekey.h"

#include <openssl/rand.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/sys_error.h"
#include "wg/keypair.h"

namespace holvane::derp {

namespace {

Result<std::array<uint8_t, 32>> parseKeyText(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so empty or short text fails this comparison instead of
  // reading past its end.
  if (text.substr(0, prefix.size()) != prefix) {
    return Failf("key hex string doesn't have expected type prefix {}", prefix);
  }
  std::string_view hex = text.substr(prefix.size());
  // This check makes the copy below fit: 64 digits decode to exactly the 32 bytes of the array.
  if (hex.size() != 64) return Failf("key hex has the wrong size, got {} want {}", hex.size(), 64);
  auto raw = HexDecode(hex);
  if (!raw) return Fail(Error("invalid hex character in key"));
  std::array<uint8_t, 32> key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace

Result<NodePrivate> GenerateNodeKey() {
  NodePrivate priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return Fail(Error("random source failed"));
  // Clamping makes the scalar a multiple of 8, with bit 255 clear and bit 254 set: a last byte of
  // 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  return priv;
}

NodePublic PublicOf(const NodePrivate& priv) {
  // Every 32-byte string is a valid X25519 scalar, so this cannot fail.
  return wg::PublicKeyFromPrivate(priv).value();
}

std::string PrivateKeyText(const NodePrivate& priv) { return std::string(kPrivateKeyPrefix) + HexEncode(priv); }
std::string NodeKeyText(const NodePublic& pub) { return std::string(kNodeKeyPrefix) + HexEncode(pub); }

Result<NodePrivate> ParsePrivateKeyText(std::string_view text) { return parseKeyText(text, kPrivateKeyPrefix); }
Result<NodePublic> ParseNodeKeyText(std::string_view text) { return parseKeyText(text, kNodeKeyPrefix); }

Result<NodePrivate> LoadOrCreateNodeKey(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    // Only a missing file leads to a new key. Any other read failure is returned, so an unreadable
    // key is not replaced by a new identity.
    if (ErrnoOf(content.error()) != ENOENT) return Fail("read derp node key", content.error());
    auto priv = GenerateNodeKey();
    if (!priv) return priv;
    if (auto made = MakePrivateDirs(std::filesystem::path(path).parent_path()); !made) {
      return Fail("mkdir derp key dir", made.error());
    }
    // Exclusive creation: of daemons that start at once on one state folder,
    // one key wins and the others read it; whatever stands at the path (a
    // dangling link included) is never written through.
    auto created = CreatePrivateFileExclusive(path, PrivateKeyText(*priv));
    if (!created) return Fail("write derp node key", created.error());
    // False means something already stood at the path: the key generated here is dropped and the
    // file's content decides.
    if (*created) return priv;
    content = ReadWholeFile(path);
    if (!content) return Fail("read derp node key", content.error());
  }
  auto priv = ParsePrivateKeyText(*content);
  if (!priv) return Fail("parse derp node key", priv.error());
  return priv;
}

}  // namespace holvane::derp
