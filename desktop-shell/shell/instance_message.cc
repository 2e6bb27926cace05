/*
 * Packs a start's working directory and arguments into one byte string and unpacks it again. The
 * layout is the magic, the argument count, the directory and then the arguments, each text
 * preceded by its length. The take helpers consume the input from the front, so decoding must read
 * in the order encoding wrote.
 */
#include "shell/instance_message.h"

#include <cstdint>

#include "shell/constants.h"

namespace holvane::desktop {

namespace {

constexpr std::string_view kMagic = "HVI1";

void appendU32(std::string& out, uint32_t v) {
  // Highest byte first: 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

bool takeU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and overwrite
  // the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  in.remove_prefix(4);
  return true;
}

bool takeText(std::string_view& in, std::string& out) {
  uint32_t len = 0;
  if (!takeU32(in, len) || len > in.size()) return false;
  out.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

void appendText(std::string& out, std::string_view s) {
  appendU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

}  // namespace

Result<std::string> EncodeInstanceMessage(const InstanceMessage& message) {
  // The 8 covers the count and the directory's length. With "/tmp" and the single argument "a" the
  // size is 4 + 8 + 4 + 5 = 21.
  size_t size = kMagic.size() + 8 + message.cwd.size();
  for (const auto& arg : message.args) size += 4 + arg.size();
  if (size > kInstanceMessageMax) return Failf("instance message of {} bytes is over {}", size, kInstanceMessageMax);
  std::string out(kMagic);
  appendU32(out, static_cast<uint32_t>(message.args.size()));
  appendText(out, message.cwd);
  for (const auto& arg : message.args) appendText(out, arg);
  return out;
}

Result<InstanceMessage> DecodeInstanceMessage(std::string_view bytes) {
  const Error malformed("malformed instance message");
  if (bytes.size() > kInstanceMessageMax) return Failf("instance message over {} bytes", kInstanceMessageMax);
  if (bytes.substr(0, kMagic.size()) != kMagic) return Fail(malformed);
  bytes.remove_prefix(kMagic.size());
  uint32_t count = 0;
  InstanceMessage message;
  if (!takeU32(bytes, count) || !takeText(bytes, message.cwd)) return Fail(malformed);
  // Each argument takes at least its 4-byte length: a count beyond that is
  // refused before anything is reserved for it.
  if (count > bytes.size() / 4) return Fail(malformed);
  message.args.resize(count);
  for (auto& arg : message.args) {
    if (!takeText(bytes, arg)) return Fail(malformed);
  }
  // Bytes left after the last argument make the whole message malformed.
  if (!bytes.empty()) return Fail(malformed);
  return message;
}

}  // namespace holvane::desktop
