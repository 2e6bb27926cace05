/*
 * Checks the challenge against the RFC's published example, then draws 64 pairs and checks their
 * length, alphabet and match.
 */
#include "holvane-desktop-bridge/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace holvane::bridge {
namespace {

// RFC 7636, appendix B.
TEST(PKCE, TheRFCExample) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, NewPairsAreBase64URLOfTheirSizeAndNeverRepeat) {
  auto base64url = [](const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  };
  std::set<std::string> verifiers;
  for (int i = 0; i < 64; i++) {
    auto pair = newPKCE();
    ASSERT_TRUE(pair) << pair.error().Text();
    // 48 bytes are 16 groups of three, each giving 4 characters: 64. The 32-byte digest has 256
    // bits, at 6 a character 43 rounded up.
    EXPECT_EQ(pair->verifier.size(), 64u);
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_TRUE(base64url(pair->verifier)) << pair->verifier;
    EXPECT_TRUE(base64url(pair->challenge)) << pair->challenge;
    EXPECT_EQ(pair->challenge, pkceChallenge(pair->verifier));
    verifiers.insert(pair->verifier);
  }
  // The set drops duplicates, so 64 entries mean that no verifier came twice.
  EXPECT_EQ(verifiers.size(), 64u);
}

}  // namespace
}  // namespace holvane::bridge
