/*
 * Holds one route per peer under the base64 text of its key and merges each new list with the path
 * state already known. Replace builds the next map beside the old one, which it still needs both
 * to carry state over and to find the peers that left. The setters edit a route in place. Readers
 * get copies, so no reference into the map outlives the lock.
 */
#include "routing/table.h"

#include <mutex>

#include "base/encoding.h"

namespace holvane::routing {

std::string PeerRoute::KeyText() const { return Base64Encode(PublicKey); }

void Table::Replace(std::vector<PeerRoute> routes) {
  std::lock_guard lk(mu_);
  std::map<std::string, PeerRoute> next;
  for (auto& r : routes) {
    std::string key = r.KeyText();
    // The lookup goes to the old table, so a repeated key inherits from there and not from its
    // earlier twin.
    auto old = routes_.find(key);
    if (old != routes_.end()) {
      const PeerRoute& o = old->second;
      bool carry = true;
      if (r.NextHop) {
        if (o.ICEReady) {
          r.NextHop.reset();
          r.ICEReady = true;
        } else {
          carry = false;  // starts fresh behind its next hop
        }
      } else {
        r.ICEReady = o.ICEReady;
        // With a relay pair the peer has somewhere to go: it stops waiting
        // (its LastError keeps the retries going).
        r.ICEPending = o.ICEPending && !r.HasRelayPair();
        if (r.LastError.empty()) r.LastError = o.LastError;
      }
      if (carry && !r.DirectAddr && o.DirectAddr) r.DirectAddr = o.DirectAddr;
    }
    // Must come before the insert, which moves the key away.
    departed_.erase(key);
    next.insert_or_assign(std::move(key), std::move(r));
  }
  for (const auto& [key, r] : routes_) {
    if (!next.contains(key)) departed_.emplace(key, r.PublicKey);
  }
  routes_ = std::move(next);
}

bool Table::SetICEReady(const wg::Key& publicKey, bool ready) {
  std::lock_guard lk(mu_);
  auto it = routes_.find(Base64Encode(publicKey));
  if (it == routes_.end()) return false;
  PeerRoute& r = it->second;
  // Worked out before the writes below, which would erase the difference.
  bool changed = ready != r.ICEReady || r.ICEPending || (ready && r.NextHop);
  r.ICEReady = ready;
  if (ready) {
    r.NextHop.reset();
    r.ICEPending = false;
    r.LastError.clear();
  }
  return changed;
}

bool Table::SetDERPFallback(const wg::Key& publicKey, std::string_view reason) {
  std::lock_guard lk(mu_);
  auto it = routes_.find(Base64Encode(publicKey));
  if (it == routes_.end()) return false;
  PeerRoute& r = it->second;
  bool waiting = !r.HasRelayPair();
  // The next hop is not touched here and so does not count as a change.
  bool changed = r.ICEReady || r.ICEPending != waiting || r.LastError != reason;
  r.ICEReady = false;
  r.ICEPending = waiting;
  r.LastError = std::string(reason);
  return changed;
}

std::vector<PeerRoute> Table::All() const {
  std::shared_lock lk(mu_);
  std::vector<PeerRoute> out;
  out.reserve(routes_.size());
  for (const auto& [key, r] : routes_) out.push_back(r);
  return out;
}

std::optional<PeerRoute> Table::Get(const wg::Key& publicKey) const {
  std::shared_lock lk(mu_);
  auto it = routes_.find(Base64Encode(publicKey));
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void Table::SetListenPort(uint16_t port) {
  std::lock_guard lk(mu_);
  listenPort_ = port;
}

}  // namespace holvane::routing
