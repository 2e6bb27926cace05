// SHA-256 for the stand-ins' checks of what they received: bodies too large
// to keep are hashed as they arrive, and tests compare digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace holvane::testsupport {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything so far in lower-case hexadecimal; the hash
  // then starts again from nothing.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace holvane::testsupport
