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

std::string Table::BuildIPCConfig(const wg::Key& privateKey) const {
  auto chains = AddRelayChainRoutes();
  std::shared_lock lk(mu_);
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  line("private_key", HexEncode(privateKey));
  if (listenPort_ != 0) line("listen_port", std::to_string(listenPort_));
  for (const auto& [key, r] : routes_) {
    line("public_key", HexEncode(r.PublicKey));
    std::vector<std::string> allowed;
    if (!r.NextHop) appendOwnPrefixes(r, allowed);
    if (auto chain = chains.find(key); chain != chains.end()) {
      allowed.insert(allowed.end(), chain->second.begin(), chain->second.end());
    }
    for (const auto& p : allowed) line("allowed_ip", p);
    if (!r.NextHop) {
      if (auto ep = endpointText(r)) line("endpoint", *ep);
    }
    line("persistent_keepalive_interval", std::to_string(r.ICEPending ? kPendingKeepaliveSecs : kKeepaliveSecs));
  }
  for (const auto& [key, k] : departed_) out += removalSection(k);
  return out;
}

void Table::TextApplied(std::string_view text) {
  std::lock_guard lk(mu_);
  std::erase_if(departed_,
                [&](const auto& d) { return text.find(removalSection(d.second)) != std::string_view::npos; });
}

}  // namespace holvane::routing
