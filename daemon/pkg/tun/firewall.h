// The nftables table of our own, "inet holvane", whose forward chain drops
// every packet that arrives on the tunnel unless it leaves through the
// tunnel again: peers may relay through this device to other peers, never
// into the networks behind it.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct nft_ctx;

namespace holvane::tun {

class TunnelOnlyRule {
 public:
  // Replaces any table of that name (a killed daemon's leftover) with one
  // holding the rule for `ifname`, in one transaction, so there is never a
  // second table nor a moment without the rule. Works in the network
  // namespace of the calling thread from then on.
  static Result<std::unique_ptr<TunnelOnlyRule>> Install(const std::string& ifname);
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
