// The WireGuard configuration text written from the table.
#include <fmt/format.h>

#include <mutex>

#include "base/encoding.h"
#include "derp/endpoint.h"
#include "ice/endpoint.h"
#include "routing/constants.h"
#include "routing/table.h"

namespace holvane::routing {

namespace {

// An address with its own family's full length: a VPN4 that holds an IPv6
// address is one host too, never a /32 of IPv6 space.
std::string hostPrefix(const IpAddr& a) { return fmt::format("{}/{}", a.String(), a.BitLen()); }

// The route's own addresses, VPN4 first; absent ones are skipped.
void appendOwnPrefixes(const PeerRoute& r, std::vector<std::string>& out) {
  for (const IpAddr* a : {&r.VPN4, &r.VPN6}) {
    if (a->Valid()) out.push_back(hostPrefix(*a));
  }
}

// The endpoint text of a route without a next hop, or nothing: its ICE
// endpoint while a direct path is pending or in use, else its relay.
std::optional<std::string> endpointText(const PeerRoute& r) {
  Result<std::string> text = Fail(Error("no endpoint"));
  if (r.ICEPending || r.ICEReady) {
    text = ice::EndpointString(r.KeyText());
  } else if (r.HasRelayPair()) {
    text = derp::EndpointString(r.DERPURL, r.DERPNodeKey);
  }
  if (!text) return std::nullopt;
  return *text;
}

std::string removalSection(const wg::Key& key) { return fmt::format("public_key={}\nremove=true\n", HexEncode(key)); }

}  // namespace

std::map<std::string, std::vector<std::string>> Table::AddRelayChainRoutes() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, r] : routes_) {
    if (r.NextHop) appendOwnPrefixes(r, out[Base64Encode(*r.NextHop)]);
  }
  return out;
}

namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

// One route's section; `chain` holds the addresses of the routes reached
// through it.
void appendSection(std::string& out, const PeerRoute& r, const std::vector<std::string>& chain) {
  line(out, "public_key", HexEncode(r.PublicKey));
  std::vector<std::string> allowed;
  if (!r.NextHop) appendOwnPrefixes(r, allowed);
  allowed.insert(allowed.end(), chain.begin(), chain.end());
  for (const auto& p : allowed) line(out, "allowed_ip", p);
  if (!r.NextHop) {
    if (auto ep = endpointText(r)) line(out, "endpoint", *ep);
  }
  line(out, "persistent_keepalive_interval", std::to_string(r.ICEPending ? kPendingKeepaliveSecs : kKeepaliveSecs));
}

}  // namespace

std::string Table::BuildIPCConfig(const wg::Key& privateKey) const {
  auto chains = AddRelayChainRoutes();
  std::shared_lock lk(mu_);
  std::string out;
  line(out, "private_key", HexEncode(privateKey));
  if (listenPort_ != 0) line(out, "listen_port", std::to_string(listenPort_));
  static const std::vector<std::string> kNone;
  for (const auto& [key, r] : routes_) {
    auto chain = chains.find(key);
    appendSection(out, r, chain != chains.end() ? chain->second : kNone);
  }
  for (const auto& [key, k] : departed_) out += removalSection(k);
  return out;
}

std::string Table::BuildPeerIPCConfig(const wg::Key& publicKey) const {
  std::shared_lock lk(mu_);
  auto it = routes_.find(Base64Encode(publicKey));
  if (it == routes_.end()) return "";
  std::vector<std::string> chain;
  for (const auto& [key, r] : routes_) {
    if (r.NextHop && *r.NextHop == publicKey) appendOwnPrefixes(r, chain);
  }
  std::string out;
  appendSection(out, it->second, chain);
  return out;
}

void Table::TextApplied(std::string_view text) {
  std::lock_guard lk(mu_);
  std::erase_if(departed_,
                [&](const auto& d) { return text.find(removalSection(d.second)) != std::string_view::npos; });
}

}  // namespace holvane::routing
