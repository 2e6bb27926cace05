/*
 * Yields the device's key pair from a key file or, when there is none, from the random source.
 * Either way the private key passes through pairFrom, so the public half is derived from it and
 * never read from disk. A file's text is trimmed, base64-decoded and checked for length before it
 * becomes a key.
 */
#include "wg/keypair.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/sys_error.h"

namespace holvane::wg {

namespace fs = std::filesystem;

namespace {

Result<KeyPair> pairFrom(const Key& priv) {
  auto pub = PublicKeyFromPrivate(priv);
  if (!pub) return Fail(pub.error());
  return KeyPair{priv, *pub};
}

Result<KeyPair> decodeKeyFile(const std::string& path, const std::string& content) {
  auto raw = Base64Decode(TrimSpace(content));
  if (!raw) return Fail(Error::WithCause(fmt::format("wg: decode {}: {}", path, raw.error().Text()), raw.error()));
  // Must come before the copy: priv holds exactly 32 bytes, and longer input would be written past
  // its end.
  if (raw->size() != 32) return Failf("wg: {} has {} bytes, expected {}", path, raw->size(), 32);
  Key priv;
  std::copy(raw->begin(), raw->end(), priv.begin());
  return pairFrom(priv);
}

}  // namespace

std::string KeyPair::PublicKeyBase64() const { return Base64Encode(Public); }

std::optional<Key> ParseKey(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw || raw->size() != Key{}.size()) return std::nullopt;
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

Result<Key> PublicKeyFromPrivate(const Key& scalar) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()), EVP_PKEY_free);
  if (!pkey) return Fail(Error("x25519: invalid private key"));
  Key pub;
  // Holds the room in pub on the way in and the bytes written on the way out, hence the second
  // check below.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(Error("x25519: public key derivation failed"));
  }
  return pub;
}

Result<KeyPair> GenerateKeyPair() {
  Key priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return Fail("generate wg private key", Error("random source failed"));
  }
  // Clamping clears the low three bits of the first byte (255 becomes 248), then clears the top
  // bit of the last byte and sets the one below it (255 becomes 127, 0 becomes 64).
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return pairFrom(priv);
}

Result<KeyPair> LoadOrCreateKeyPair(const std::string& path) {
  if (path.empty()) return Fail(Error("wg: empty key path"));
  auto content = ReadWholeFile(path);
  if (content) return decodeKeyFile(path, *content);
  // Only a missing file leads on to creation. Any other read error returns here, so a key that
  // exists but cannot be read is not replaced by a new identity.
  if (ErrnoOf(content.error()) != ENOENT) {
    return Fail(Error::WithCause(fmt::format("wg: read {}: {}", path, content.error().Text()), content.error()));
  }

  std::string dir = fs::path(path).parent_path().string();
  if (auto made = MakePrivateDirs(dir); !made) {
    return Fail(Error::WithCause(fmt::format("wg: mkdir {}: {}", dir, made.error().Text()), made.error()));
  }
  auto pair = GenerateKeyPair();
  if (!pair) return pair;
  auto created = CreatePrivateFileExclusive(path, Base64Encode(pair->Private) + "\n");
  if (!created) {
    return Fail(Error::WithCause(fmt::format("wg: write {}: {}", path, created.error().Text()), created.error()));
  }
  // True means this process made the file, so the pair in memory matches the disk. Otherwise that
  // pair is dropped and the file is read again.
  if (*created) return pair;
  // Another process created the file first: its key is the identity.
  content = ReadWholeFile(path);
  if (!content) {
    return Fail(Error::WithCause(fmt::format("wg: read {}: {}", path, content.error().Text()), content.error()));
  }
  return decodeKeyFile(path, *content);
}

std::string DefaultStateDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // Normalizing tidies the text of the path without touching the disk. An empty variable counts as
  // unset.
  if (xdg != nullptr && *xdg != '\0') return (fs::path(xdg) / "holvane").lexically_normal().string();
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  // Reached when neither HOME nor the user's passwd entry gives a folder.
  if (home.empty()) return ".";
  return (fs::path(home) / ".local" / "share" / "holvane").lexically_normal().string();
}

}  // namespace holvane::wg
