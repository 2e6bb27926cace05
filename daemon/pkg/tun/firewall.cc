#include "tun/firewall.h"

#include <net/if.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "base/text_forms.h"
#include "tun/constants.h"

namespace holvane::tun {

namespace {

// Adding the table first makes the deletion succeed whether or not one was there.
std::string dropTableCommands() {
  std::string t = "inet " + std::string(kFirewallTable);
  return "add table " + t + "\ndelete table " + t + "\n";
}

// Only plain interface names go into the rule's text, so a name can never
// end the quoted word and add rules of its own.
bool plainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

// Runs the commands as one transaction. The error is nft's first line
// ("Error: Could not process rule: Operation not permitted") as a cause.
Result<void> run(nft_ctx* ctx, const std::string& commands) {
  if (nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0) return Ok();
  std::string text = nft_ctx_get_error_buffer(ctx);
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("Error: ")) text.erase(0, 7);
  if (text.empty()) text = "nftables refused the commands";
  return Fail(Error(LowerFirstWord(text)));
}

// A context whose messages are kept for our errors instead of printed.
nft_ctx* newContext() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return nullptr;
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return ctx;
}

// The input rules: what the tunnel brings for one of `own` is taken, the
// rest dropped. Addresses are written from their bytes, never with a zone.
std::string inputRules(const std::string& quotedName, std::span<const IpPrefix> own) {
  std::string out;
  for (const auto& p : own) {
    const IpAddr& a = p.Addr();
    if (a.Is4()) {
      out += "    iifname " + quotedName + " ip daddr " + IpAddr::FromBytes(a.Bytes()).String() + " accept\n";
    } else if (a.Is6()) {
      out += "    iifname " + quotedName + " ip6 daddr " + IpAddr::FromBytes(a.Bytes()).String() + " accept\n";
    }
  }
  return out + "    iifname " + quotedName + " drop\n";
}

}  // namespace

Result<std::unique_ptr<TunnelOnlyRule>> TunnelOnlyRule::Install(const std::string& ifname,
                                                                std::span<const IpPrefix> own) {
  if (!plainName(ifname)) return Failf("interface name {} cannot be named in a rule", Quote(ifname));
  nft_ctx* ctx = newContext();
  if (ctx == nullptr) return Fail(Error("nftables: cannot make a context"));
  std::unique_ptr<TunnelOnlyRule> rule(new TunnelOnlyRule(ctx));
  std::string q = "\"" + ifname + "\"";
  std::string table = dropTableCommands() + "table inet " + std::string(kFirewallTable) +
                      " {\n"
                      "  chain forward {\n"
                      "    type filter hook forward priority filter; policy accept;\n"
                      "    iifname " +
                      q + " oifname != " + q +
                      " drop\n"
                      "  }\n"
                      "  chain input {\n"
                      "    type filter hook input priority filter; policy accept;\n" +
                      inputRules(q, own) +
                      "  }\n"
                      "}\n";
  if (auto r = run(ctx, table); !r) {
    rule->removed_ = true;  // nothing of ours to remove: the transaction did not happen
    return Fail(r.error());
  }
  return rule;
}

Result<bool> TunnelOnlyRule::RemoveLeftover(const std::string& ifname) {
  // The link goes with the process that held it; while it exists, the
  // table is that holder's.
  if (::if_nametoindex(ifname.c_str()) != 0) return false;
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(newContext(), nft_ctx_free);
  if (!ctx) return Fail(Error("nftables: cannot make a context"));
  if (!run(ctx.get(), "list table inet " + std::string(kFirewallTable) + "\n")) return false;
  if (auto r = run(ctx.get(), dropTableCommands()); !r) return Fail(r.error());
  return true;
}

TunnelOnlyRule::~TunnelOnlyRule() {
  (void)Remove();
  nft_ctx_free(ctx_);
}

Result<void> TunnelOnlyRule::Remove() {
  if (removed_) return Ok();
  removed_ = true;
  return run(ctx_, dropTableCommands());
}

}  // namespace holvane::tun
