#include "tun/firewall.h"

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

}  // namespace

Result<std::unique_ptr<TunnelOnlyRule>> TunnelOnlyRule::Install(const std::string& ifname) {
  if (!plainName(ifname)) return Failf("interface name {} cannot be named in a rule", Quote(ifname));
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Fail(Error("nftables: cannot make a context"));
  // Keep nft's messages for our errors instead of letting it print them.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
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
                      "}\n";
  if (auto r = run(ctx, table); !r) {
    rule->removed_ = true;  // nothing of ours to remove: the transaction did not happen
    return Fail(r.error());
  }
  return rule;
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
