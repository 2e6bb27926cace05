#include "holvaned/apply_config.h"

#include <fmt/format.h>

#include <set>

#include "base/encoding.h"
#include "base/text_forms.h"
#include "derp/constants.h"
#include "derp/nodekey.h"
#include "derp/relay_url.h"

namespace holvane::daemon {

namespace {

// An address text, or the invalid address for any text that is not one.
IpAddr parseAddr(std::string_view text) { return IpAddr::Parse(text).value_or(IpAddr()); }

// A relay pair the relay manager can use: a node key of 32 bytes and a
// relay URL it can dial. A pair that is not is logged; the peer then has
// no relay, rather than one that fails at every packet.
bool relayUsable(const routing::PeerRoute& r, const std::string& id, const logging::LogFunc& log) {
  if (auto key = derp::ParseNodeKeyText(r.DERPNodeKey); !key) {
    log(fmt::format("peer {}: invalid derp_node_key {}: {}", id, Quote(r.DERPNodeKey), key.error().Text()));
    return false;
  }
  if (auto url = derp::ParseRelayURL(r.DERPURL); !url) {
    log(fmt::format("peer {}: invalid derp_url: {}", id, url.error().Text()));
    return false;
  }
  return true;
}

// The route of one configured peer, or nothing when it is skipped.
std::optional<routing::PeerRoute> routeOf(const control::RemotePeer& p, const std::string& defaultRelay,
                                          const logging::LogFunc& log) {
  auto key = wg::ParseKey(p.PublicKey);
  if (!key) {
    log(fmt::format("skip peer {}: invalid public key", p.ID));
    return std::nullopt;
  }
  routing::PeerRoute r;
  r.PublicKey = *key;
  r.ID = p.ID;
  r.Name = p.Name;
  r.UserID = p.UserID;
  r.DisplayName = p.DisplayName;
  r.VPN4 = parseAddr(p.IP4);
  r.VPN6 = parseAddr(p.IP6);
  r.DERPURL = p.DERPURL.empty() && !p.DERPNodeKey.empty() ? defaultRelay : p.DERPURL;
  r.DERPNodeKey = p.DERPNodeKey;
  if (r.HasRelayPair() && !relayUsable(r, p.ID, log)) {
    r.DERPURL.clear();
    r.DERPNodeKey.clear();
  }
  r.LastSeen = p.LastSeen;
  if (!p.NextHopPublicKey.empty()) {
    r.NextHop = wg::ParseKey(p.NextHopPublicKey);
    if (!r.NextHop) log(fmt::format("peer {}: invalid next_hop_public_key", p.ID));
  }
  if (!p.Endpoint.empty()) {
    if (auto ep = AddrPort::Parse(p.Endpoint)) {
      r.DirectAddr = *ep;
    } else {
      log(fmt::format("peer {}: invalid endpoint {}: {}", p.ID, Quote(p.Endpoint), ep.error().Text()));
    }
  }
  return r;
}

// Keeps the relay of the routes whose relay URL is one of the first
// derp::kMaxRelayClients distinct ones, in order, and clears the others'.
RelaysPast boundRelays(std::vector<routing::PeerRoute>& routes) {
  std::set<std::string> named, taken;
  RelaysPast past;
  for (auto& r : routes) {
    if (!r.HasRelayPair()) continue;
    named.insert(r.DERPURL);
    if (taken.contains(r.DERPURL)) continue;
    if (taken.size() < derp::kMaxRelayClients) {
      taken.insert(r.DERPURL);
      continue;
    }
    // The node key stays: the peer's relay traffic that arrives through a
    // relay in use is still dropped while its direct path is.
    r.DERPURL.clear();
    past.peers++;
  }
  past.urls = named.size();
  return past;
}

}  // namespace

std::string firstRelayURL(const std::vector<control::RelayEntry>& relays) {
  if (relays.empty() || relays[0].Hostname.empty()) return "";
  const auto& first = relays[0];
  std::string host = first.Hostname;
  if (first.Port > 0) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + std::to_string(first.Port);
  }
  return fmt::format("{}://{}/derp", first.Port == 443 ? "https" : "http", host);
}

Result<void> applyTableText(tun::Interface& iface, routing::Table& table, const wg::Key& privateKey) {
  std::string text = table.BuildIPCConfig(privateKey);
  if (auto applied = iface.ConfigureIPC(text); !applied) return applied;
  table.TextApplied(text);
  return Ok();
}

Result<void> applyPeerText(tun::Interface& iface, const routing::Table& table, const wg::Key& peer) {
  return iface.ConfigureIPC(table.BuildPeerIPCConfig(peer));
}

Result<void> applyConfig(tun::Interface& iface, routing::Table& table, const wg::Key& privateKey,
                         const routing::SelfAddresses& self, const control::PeerConfig& config,
                         const logging::LogFunc& log, RelaysPast* relaysPast) {
  std::string defaultRelay = firstRelayURL(config.Relays);
  std::vector<routing::PeerRoute> routes;
  for (const auto& p : config.Peers) {
    if (auto r = routeOf(p, defaultRelay, log)) routes.push_back(std::move(*r));
  }
  routing::CheckedRoutes checked = routing::CheckPeerRoutes(std::move(routes), self);
  for (const auto& refused : checked.refused) log(fmt::format("skip peer {}: {}", refused.peerID, refused.reason));
  RelaysPast past = boundRelays(checked.kept);
  if (relaysPast != nullptr) *relaysPast = past;
  std::vector<IpAddr> v4;
  for (const auto& r : checked.kept) {
    if (r.VPN4.Is4()) v4.push_back(r.VPN4);
  }
  table.Replace(std::move(checked.kept));

  if (auto applied = applyTableText(iface, table, privateKey); !applied) return applied;

  if (auto synced = iface.SyncPeerV4Routes(v4); !synced) {
    log(fmt::format("sync peer v4 routes: {} (non-fatal; v6 path may still work)", synced.error().Text()));
  }
  log(fmt::format("applied wg config: {} peers, {} v4 routes", config.Peers.size(), v4.size()));
  return Ok();
}

}  // namespace holvane::daemon
