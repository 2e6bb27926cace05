/*
 * Reads minisign keys and signatures into fixed-size arrays and checks a signature against a
 * digest. A configured key loses its outer Base64 and then takes the same path as a key file; a
 * package's bytes pass through FileHasher to become the Digest that Verify needs. The parsers
 * judge form only: ParseSignature lets an unknown or legacy algorithm through, and Verify refuses
 * it.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"

namespace holvane::desktop::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The space belongs to the prefix: it is cut off with it, so the text left is exactly what the
// global signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashed = "ED";
// The same letters as kKeyAlgorithm, but in a signature they mean that the file itself was signed,
// not its digest.
constexpr std::string_view kLegacy = "Ed";

void initSodium() {
  // Thread-safe and idempotent; fails only without a random source, which
  // verification does not use.
  static const int once = sodium_init();
  (void)once;
}

// The lines of `text` without their line ends ("\n" or "\r\n"); a last line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; "a\n\n"
  // gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes without looking at the length, so callers must check the size of `bytes`
// first.
template <size_t N>
void copyInto(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), N, out.begin());
}

std::string keyIDText(const KeyID& id) {
  // Shown as minisign shows it: the little-endian number in hex.
  std::array<uint8_t, 8> reversed;
  // An id stored as 01 02 03 04 05 06 07 08 is shown as 0807060504030201.
  std::reverse_copy(id.begin(), id.end(), reversed.begin());
  std::string hex = HexEncode(std::span<const uint8_t>(reversed));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

Result<MinisignKey> ParseConfiguredKey(std::string_view base64) {
  auto file = Base64Decode(TrimSpace(base64));
  if (!file) return Fail("public key", file.error());
  return ParseKeyFile(*file);
}

Result<MinisignKey> ParseKeyFile(std::string_view text) {
  auto lines = linesOf(text);
  // Lines after the second are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return Failf("public key: not a minisign public key file");
  }
  auto raw = Base64Decode(TrimSpace(lines[1]));
  if (!raw) return Fail("public key", raw.error());
  // 42 bytes in all: the algorithm at 0, the key id at 2, the key at 10. The exact size is what
  // makes the fixed offsets below valid.
  if (raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != kKeyAlgorithm) {
    return Failf("public key: not an Ed25519 minisign key");
  }
  MinisignKey key;
  copyInto(key.id, raw->substr(2, 8));
  copyInto(key.key, raw->substr(10, 32));
  return key;
}

Result<MinisignSignature> ParseSignature(std::string_view text) {
  auto lines = linesOf(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix)) {
    return Failf("signature: not a minisign signature");
  }
  auto raw = Base64Decode(TrimSpace(lines[1]));
  if (!raw) return Fail("signature", raw.error());
  // The layout is the key's, with 64 signature bytes at offset 10 in place of the 32 key bytes.
  if (raw->size() != 2 + 8 + 64) return Failf("signature: {} bytes instead of 74", raw->size());
  if (!lines[2].starts_with(kTrustedPrefix)) return Failf("signature: no trusted comment");
  auto global = Base64Decode(TrimSpace(lines[3]));
  if (!global) return Fail("signature: global signature", global.error());
  if (global->size() != 64) return Failf("signature: global signature of {} bytes instead of 64", global->size());
  MinisignSignature sig;
  sig.algorithm = raw->substr(0, 2);
  copyInto(sig.keyID, raw->substr(2, 8));
  copyInto(sig.signature, raw->substr(10, 64));
  // Not trimmed, unlike the Base64 lines: a space lost or added here would break the global
  // signature.
  sig.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copyInto(sig.globalSignature, *global);
  return sig;
}

FileHasher::FileHasher() {
  initSodium();
  // No key, and the longest output, 64 bytes. This length must equal the size of Digest, which
  // Finish passes to the final call.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void FileHasher::Update(std::string_view piece) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Ends the hash, so one FileHasher serves one file and takes no Update after this.
Digest FileHasher::Finish() {
  Digest digest;
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

Result<std::string> Verify(const MinisignKey& key, const MinisignSignature& sig, const Digest& digest) {
  initSodium();
  if (sig.algorithm == kLegacy) return Failf("legacy signature refused: only prehashed signatures are accepted");
  if (sig.algorithm != kPrehashed) return Failf("unknown signature algorithm");
  // The id is only a label that makes for a clear message; a signature with the right id must
  // still pass the checks below.
  if (sig.keyID != key.id) {
    return Failf("signed with key {}, not with the update key {}", keyIDText(sig.keyID), keyIDText(key.id));
  }
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return Failf("the signature does not match the file");
  }
  // The global signature covers the 64 raw signature bytes directly followed by the comment,
  // without its prefix or a separator. Another order or an added byte would make every signature
  // fail.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSignature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return Failf("the trusted comment is not signed");
  }
  return sig.trustedComment;
}

}  // namespace holvane::desktop::updater
