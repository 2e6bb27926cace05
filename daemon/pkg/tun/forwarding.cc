#include "tun/forwarding.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/sys_error.h"

namespace holvane::tun {

Result<std::unique_ptr<Forwarding>> Forwarding::Enable(const std::string& ifname, std::span<const IpPrefix> own,
                                                       const std::string& sysctlRoot, const Logf& log) {
  std::unique_ptr<Forwarding> f(new Forwarding(ifname, log));
  // The rule comes first, so forwarding is never on without it.
  auto rule = TunnelOnlyRule::Install(ifname, own);
  if (!rule) return Fail("forwarding rule on " + ifname, rule.error());
  f->rule_ = std::move(*rule);
  if (auto r = f->enable(AF_INET, sysctlRoot, "net/ipv4/conf/" + ifname + "/forwarding", false); !r) {
    return Fail(r.error());  // f's destructor undoes the rule
  }
  if (auto r = f->enable(AF_INET6, sysctlRoot, "net/ipv6/conf/" + ifname + "/force_forwarding", true); !r) {
    return Fail(r.error());
  }
  return f;
}

Result<void> Forwarding::enable(int family, const std::string& root, const std::string& path, bool optional) {
  auto readFailed = [&](const Error& cause) {
    return Fail(fmt::format("read ip interface (family {}) on {}", family, ifname_), cause);
  };
  auto sw = SysctlSwitch::Open(root, path);
  if (!sw) {
    if (optional && ErrnoOf(sw.error()) == ENOENT) {
      logf(kIPv6RelayUnavailable);
      return Ok();
    }
    return readFailed(sw.error());
  }
  auto on = sw->IsOn();
  if (!on) return readFailed(on.error());
  if (*on) return Ok();  // already forwarding: not ours to turn back
  if (auto r = sw->Set(true); !r) {
    return Fail(fmt::format("enable forwarding (family {}) on {}", family, ifname_), r.error());
  }
  turnedOn_.push_back(std::move(*sw));
  return Ok();
}

Forwarding::~Forwarding() { Disable(); }

void Forwarding::Disable() {
  for (auto& sw : turnedOn_) {
    // The switches go with the interface, so after it closed there is nothing to turn back.
    if (auto r = sw.Set(false); !r && ErrnoOf(r.error()) != ENOENT) {
      logf("turn forwarding back off on " + ifname_ + ": " + r.error().Text());
    }
  }
  turnedOn_.clear();
  if (rule_) {
    if (auto r = rule_->Remove(); !r) logf("remove forwarding rule on " + ifname_ + ": " + r.error().Text());
    rule_.reset();
  }
}

}  // namespace holvane::tun
