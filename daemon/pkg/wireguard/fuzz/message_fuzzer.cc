// Handshake messages and transport plaintext as they arrive from outside:
// the parsers, mac1 and cookie checks, both halves of consuming an
// initiation, consuming a response and a cookie reply, and the inner IP
// packet checks. mac1 is fixed up where needed so inputs reach the
// decryption steps behind it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/ippacket.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

using namespace holvane;
using namespace holvane::wireguard;

namespace {

struct Fixture {
  FakeClock clock;
  StaticIdentity responder, initiator;
  CookieChecker checker{clock};
  CookieGenerator toResponder{clock};
  Handshake waiting;  // an initiation in progress, for responses
  Key precomputed{};

  Fixture() {
    for (int i = 0; i < 32; ++i) {
      responder.privateKey[i] = static_cast<uint8_t>(i + 1);
      initiator.privateKey[i] = static_cast<uint8_t>(i + 101);
    }
    responder.publicKey = PublicKeyOf(responder.privateKey);
    initiator.publicKey = PublicKeyOf(initiator.privateKey);
    checker.Init(responder.publicKey);
    toResponder.Init(responder.publicKey);
    precomputed = *X25519(responder.privateKey, initiator.publicKey);
    waiting.remoteStatic = responder.publicKey;
    waiting.precomputedStaticStatic = *X25519(initiator.privateKey, responder.publicKey);
    Key eph{};
    eph[0] = 7;
    (void)CreateInitiation(initiator, waiting, 1, eph, Tai64n{});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::vector<uint8_t> msg(data, data + size);

  (void)PacketDestination(msg.data(), msg.size());
  if (auto inner = ParseInnerPacket(msg.data(), msg.size()); inner && inner->length > msg.size()) __builtin_trap();

  if (size >= 8) {
    ReplayFilter filter;
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t c;
      std::memcpy(&c, data + i, 8);
      (void)filter.ValidateCounter(c);
    }
  }

  if (size == kMessageInitiationSize) {
    f.toResponder.AddMacs(msg);  // a valid mac1, so the checks behind it run
    (void)f.checker.CheckMac1(msg);
    (void)f.checker.CheckMac2(msg, ByteView(data, 6));
    StoreLe32(msg.data(), kMessageInitiationType);
    if (auto m = MessageInitiation::Parse(msg)) {
      if (auto st = ConsumeInitiationStatic(f.responder, *m)) (void)ConsumeInitiationTimestamp(*st, f.precomputed, *m);
    }
  } else if (size == kMessageResponseSize) {
    StoreLe32(msg.data(), kMessageResponseType);
    if (auto m = MessageResponse::Parse(msg)) {
      Handshake hs = f.waiting;
      (void)ConsumeResponse(f.initiator, hs, *m);
    }
  } else if (size == kMessageCookieReplySize) {
    StoreLe32(msg.data(), kMessageCookieReplyType);
    if (auto m = MessageCookieReply::Parse(msg)) {
      std::vector<uint8_t> probe(kMessageInitiationSize);
      f.toResponder.AddMacs(probe);
      (void)f.toResponder.ConsumeReply(*m);
    }
  }
  return 0;
}
