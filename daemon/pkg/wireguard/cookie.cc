/*
 * Writes and checks the two MACs that end a handshake message, and trades the cookies that key the
 * second. The generator remembers the mac1 it last wrote and the checker seals each cookie with
 * that mac1 as associated data, so a reply opens only against the message it answers. The checker
 * keeps nothing per sender: it derives a cookie from the source and a secret renewed with age, and
 * derives it again to check mac2.
 */
#include "wireguard/cookie.h"

#include <cstring>
#include <string_view>

namespace holvane::wireguard {

namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

ByteView label(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

Hash Mac1Key(const Key& publicKey) { return Blake2s({label(kLabelMac1), publicKey}); }
Hash CookieKey(const Key& publicKey) { return Blake2s({label(kLabelCookie), publicKey}); }

void CookieChecker::Init(const Key& ownPublicKey) {
  std::lock_guard lk(mu_);
  mac1Key_ = Mac1Key(ownPublicKey);
  cookieKey_ = CookieKey(ownPublicKey);
}

bool CookieChecker::CheckMac1(ByteView msg) const {
  if (msg.size() < 32) return false;
  size_t off = msg.size() - 32;
  Hash key;
  {
    std::lock_guard lk(mu_);
    // Copied out so that the hashing below runs without the lock.
    key = mac1Key_;
  }
  Mac16 mac = Blake2sMac(key, {msg.first(off)});
  return ConstantTimeEqual(mac, msg.subspan(off, 16));
}

Mac16 CookieChecker::cookieFor(ByteView source) {
  TimePoint now = clock_.Now();
  // CheckMac2 applies the same age limit to the secret. A cookie made at 0.9 of the secret's life
  // is thus refused after the remaining 0.1, though the generator uses it for a full refresh time
  // from its arrival.
  if (!secretSet_ || now - *secretSet_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secretSet_ = now;
  }
  return Blake2sMac(secret_, {source});
}

bool CookieChecker::CheckMac2(ByteView msg, ByteView source) {
  if (msg.size() < 32) return false;
  std::lock_guard lk(mu_);
  // mac2 counts only while the secret that made its cookie is current.
  if (!secretSet_ || clock_.Now() - *secretSet_ > kCookieRefreshTime) return false;
  Mac16 cookie = Blake2sMac(secret_, {source});
  size_t off = msg.size() - 16;
  Mac16 mac = Blake2sMac(cookie, {msg.first(off)});
  return ConstantTimeEqual(mac, msg.subspan(off, 16));
}

MessageCookieReply CookieChecker::CreateReply(ByteView msg, uint32_t receiverIndex, ByteView source) {
  std::lock_guard lk(mu_);
  MessageCookieReply reply;
  reply.receiver = receiverIndex;
  if (testNonce_) {
    reply.nonce = *testNonce_;
  } else {
    RandomBytes(reply.nonce);
  }
  Mac16 cookie = cookieFor(source);
  // `msg` must hold at least 32 bytes, or this offset wraps around.
  ByteView mac1 = msg.subspan(msg.size() - 32, 16);
  Key key;
  std::memcpy(key.data(), cookieKey_.data(), 32);
  XAeadSeal(key, reply.nonce, cookie, mac1, reply.encryptedCookie.data());
  return reply;
}

void CookieChecker::SetSecretForTest(const Key& secret) {
  std::lock_guard lk(mu_);
  secret_ = secret;
  secretSet_ = clock_.Now();
}

void CookieGenerator::Init(const Key& peerPublicKey) {
  std::lock_guard lk(mu_);
  mac1Key_ = Mac1Key(peerPublicKey);
  cookieKey_ = CookieKey(peerPublicKey);
  cookieSet_.reset();
  haveLastMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < 32) return;
  size_t mac1Off = msg.size() - 32, mac2Off = msg.size() - 16;
  std::lock_guard lk(mu_);
  // mac1 is written before mac2, which covers it: in a 148-byte message mac1 covers bytes 0-115
  // and sits at 116, mac2 covers 0-131 and sits at 132.
  Mac16 mac1 = Blake2sMac(mac1Key_, {ByteView(msg.data(), mac1Off)});
  std::memcpy(msg.data() + mac1Off, mac1.data(), 16);
  lastMac1_ = mac1;
  haveLastMac1_ = true;
  if (cookieSet_ && clock_.Now() - *cookieSet_ < kCookieRefreshTime) {
    Mac16 mac2 = Blake2sMac(cookie_, {ByteView(msg.data(), mac2Off)});
    std::memcpy(msg.data() + mac2Off, mac2.data(), 16);
  } else {
    std::memset(msg.data() + mac2Off, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::lock_guard lk(mu_);
  if (!haveLastMac1_) return false;
  Key key;
  std::memcpy(key.data(), cookieKey_.data(), 32);
  Mac16 cookie;
  // Opened into a local, so a reply that fails leaves the held cookie and the remembered mac1 as
  // they were, and the genuine reply can still be taken.
  if (!XAeadOpen(key, reply.nonce, reply.encryptedCookie, lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieSet_ = clock_.Now();
  haveLastMac1_ = false;
  return true;
}

}  // namespace holvane::wireguard
