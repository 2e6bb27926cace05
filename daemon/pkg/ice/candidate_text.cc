/*
 * Reads ICE candidate texts into fields and converts between the bare text peers exchange and the
 * attribute line of the ICE library. The parser and both conversions strip prefixes through the
 * same helper, so they agree on where a candidate starts. Parsing checks form and number ranges
 * only; whether an address may be used is a separate check that the parser does not make.
 */
#include "ice/candidate_text.h"

#include <charconv>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/text_forms.h"

namespace holvane::ice {

namespace {

constexpr std::string_view kAttributePrefix = "a=candidate:";
constexpr std::string_view kCandidatePrefix = "candidate:";

std::string_view withoutPrefix(std::string_view text) {
  if (text.starts_with(kAttributePrefix)) return text.substr(kAttributePrefix.size());
  if (text.starts_with(kCandidatePrefix)) return text.substr(kCandidatePrefix.size());
  return text;
}

// The results point into the given text and must not outlive it. A run of spaces separates like a
// single one, so no field is empty.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <typename T>
Result<T> number(std::string_view what, std::string_view text, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Signs and trailing characters such as "80x" are invalid, as is a number too large for 64 bits;
  // a port of 99999 parses and is then out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return Failf("invalid {} {}", what, Quote(text));
  if (v > max) return Failf("{} {} out of range", what, Quote(text));
  return static_cast<T>(v);
}

}  // namespace

Result<CandidateFields> parseCandidateText(std::string_view text) {
  auto f = fields(TrimSpace(withoutPrefix(TrimSpace(text))));
  if (f.size() < 8) return Failf("too few fields in {}", Quote(text));
  CandidateFields c;
  c.Foundation = std::string(f[0]);
  auto component = number<unsigned>("component", f[1], 256);
  if (!component) return Fail(component.error());
  c.Component = *component;
  c.Transport = std::string(f[2]);
  auto priority = number<uint32_t>("priority", f[3], UINT32_MAX);
  if (!priority) return Fail(priority.error());
  c.Priority = *priority;
  // Kept as text, since it may be a host name.
  c.Address = std::string(f[4]);
  auto port = number<uint16_t>("port", f[5], 65535);
  if (!port) return Fail(port.error());
  c.Port = *port;
  if (f[6] != "typ") return Failf("missing \"typ\" in {}", Quote(text));
  c.Type = std::string(f[7]);
  // Extensions come as name and value pairs; only the related address is read.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    // A name without a value at the end is ignored, and of a repeated one the last stands.
    if (f[i] == "raddr") {
      c.RelatedAddress = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      auto rport = number<uint16_t>("rport", f[i + 1], 65535);
      if (!rport) return Fail(rport.error());
      c.RelatedPort = *rport;
    }
  }
  return c;
}

std::string candidateTextFromLibrary(std::string_view line) {
  std::string_view body = withoutPrefix(line);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  auto f = fields(body);
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    if (i > 0) out.push_back(' ');
    // Field 2 is the transport, so "UDP" becomes "udp".
    out.append(i == 2 ? ToLower(f[i]) : std::string(f[i]));
  }
  return out;
}

std::string libraryLineFromCandidateText(std::string_view text) {
  return std::string(kAttributePrefix) + std::string(withoutPrefix(TrimSpace(text)));
}

Result<void> checkRemoteAddress(std::string_view address) {
  // Cuts off a zone: "fe80::1%eth0" is judged as "fe80::1".
  std::string_view bare = address.substr(0, address.find('%'));
  auto ip = IpAddr::Parse(bare);
  // A host name passes here, so Ok does not mean the text is an address.
  if (!ip) return Ok();
  if (ip->IsHostOrLinkScope()) {
    return Failf("ice: rejecting unsafe remote candidate address {}", std::string(address));
  }
  return Ok();
}

}  // namespace holvane::ice
