// The nftables table of our own, "inet holvane". Its forward chain drops
// every packet that arrives on the tunnel unless it leaves through the
// tunnel again: peers may relay through this device to other peers, never
// into the networks behind it. Its input chain takes from the tunnel only
// what is addressed to the tunnel's own addresses: a peer cannot reach a
// service of this host on its other addresses (one bound to 0.0.0.0 on
// the LAN, say) through the tunnel.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/netaddr.h"
#include "base/result.h"

struct nft_ctx;

namespace holvane::tun {

class TunnelOnlyRule {
 public:
  // Replaces any table of that name (a killed daemon's leftover) with one
  // holding the rules for `ifname` and its addresses `own` (their
  // prefix lengths ignored), in one transaction, so there is never a
  // second table nor a moment without the rules. Works in the network
  // namespace of the calling thread from then on.
  static Result<std::unique_ptr<TunnelOnlyRule>> Install(const std::string& ifname, std::span<const IpPrefix> own);

  // Deletes a table of that name that a daemon which is gone left behind,
  // unless a link `ifname` exists (then another daemon holds it). Reports
  // whether one was deleted; a table that cannot even be listed (no
  // permission) counts as none. Fails when it cannot be deleted.
  static Result<bool> RemoveLeftover(const std::string& ifname);
  ~TunnelOnlyRule();  // Remove, errors dropped
  TunnelOnlyRule(const TunnelOnlyRule&) = delete;
  TunnelOnlyRule& operator=(const TunnelOnlyRule&) = delete;

  // Deletes the table; a table already gone is no error. Removing again
  // does nothing.
  Result<void> Remove();

 private:
  explicit TunnelOnlyRule(nft_ctx* ctx) : ctx_(ctx) {}

  nft_ctx* ctx_;
  bool removed_ = false;
};

}  // namespace holvane::tun
