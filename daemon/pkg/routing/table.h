// The peer route table: every peer of the current configuration with its
// path state, and the WireGuard configuration text written from it.
//
// The daemon fills it from each fetched peer configuration (Replace), path
// management marks peers ICE-ready or fallen back (the two setters), and
// everything else reads copies (All). BuildIPCConfig writes the whole
// configuration for the table as it stands; the device applies it on top
// of what it holds, so the text also removes the peers that left the
// table until the caller reports a text with those removals as applied
// (TextApplied).
//
// Threads: every operation from any thread; writers take the lock for the
// whole operation, readers share it. The table calls nothing outside
// itself while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "routing/route.h"

namespace holvane::routing {

class Table {
 public:
  Table() = default;  // empty, listen port 0
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Makes the table hold exactly `routes` (the later of two with one key
  // wins), carrying over the path state of peers that stay:
  //   - a route with a next hop keeps nothing of a route that was not
  //     ICE-ready; of one that was, it drops the next hop and stays ready
  //     (the validated direct path wins);
  //   - a route without one keeps ICEReady, ICEPending (not once it has a
  //     relay pair to fall back on) and LastError (unless it has its own);
  //   - either keeps the former direct address when it brings none.
  // Peers that are gone are remembered for removal from the device; a peer
  // that comes back is no longer removed.
  void Replace(std::vector<PeerRoute> routes);

  // Marks the peer's direct path validated (true): drops its next hop,
  // pending state and last error. False only clears ICEReady. Returns
  // whether the path state changed: the ready flag differs, the peer was
  // pending, or it becomes ready while routed through a next hop. False
  // for a key not in the table.
  bool SetICEReady(const wg::Key& publicKey, bool ready);

  // The peer's direct path failed for `reason`: not ready, pending when it
  // has no relay pair, LastError = reason; the next hop stays. Returns
  // false when the peer was already in exactly that state, or is unknown.
  bool SetDERPFallback(const wg::Key& publicKey, std::string_view reason);

  // A copy of every route, ordered by peer key text.
  std::vector<PeerRoute> All() const;
  // A copy of one route; nothing for a key not in the table.
  std::optional<PeerRoute> Get(const wg::Key& publicKey) const;

  // The WireGuard listen port written into the configuration; 0 lets the
  // device choose (and writes no line).
  void SetListenPort(uint16_t port);

  // For every next hop named by some route: the address prefixes of the
  // routes reached through it (each address with its own family's length),
  // keyed by the next hop's peer key text, in order of the routes' keys.
  std::map<std::string, std::vector<std::string>> AddRelayChainRoutes() const;

  // The configuration text: private key, listen port (when set), one
  // section per route in order of peer key text, then one removal section
  // per departed peer. Holds `privateKey`: never log it.
  std::string BuildIPCConfig(const wg::Key& privateKey) const;

  // The configuration text of one peer alone: its section as
  // BuildIPCConfig writes it, with the addresses of the peers reached
  // through it. Applied on top of the device's configuration, it changes
  // that peer and leaves the others as they are (an endpoint a peer roamed
  // to included), which is what a change of one peer's path needs. Empty
  // for a key not in the table.
  std::string BuildPeerIPCConfig(const wg::Key& publicKey) const;

  // Tells the table that `text`, built by BuildIPCConfig, is now applied:
  // the departed peers it removed are gone from the device.
  void TextApplied(std::string_view text);

 private:
  mutable std::shared_mutex mu_;
  uint16_t listenPort_ = 0;
  std::map<std::string, PeerRoute> routes_;  // by peer key text
  std::map<std::string, wg::Key> departed_;  // left the table, maybe still in the device
};

}  // namespace holvane::routing
