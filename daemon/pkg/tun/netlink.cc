/*
 * Turns each request about addresses, routes or links into libnl calls on one rtnetlink socket.
 * Open makes that socket, LinkIndex turns a name into the index that most other calls take, and
 * hostRoute and addressOn build the objects that the add and delete calls send. The listing calls
 * fetch a whole kernel table into a cache and filter it here, copying results out before the cache
 * is freed. Negative libnl codes become Errors through nlError, except the two that mean a route
 * is already as wanted.
 */
#include "tun/netlink.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "base/text_forms.h"
#include "tun/constants.h"

namespace holvane::tun {

namespace {

// libnl's objects, each released by its own function.
template <typename T, void (*Free)(T*)>
struct Releaser {
  // unique_ptr skips its deleter for a null pointer, so a failed libnl allocation can be wrapped
  // first and tested afterwards.
  void operator()(T* p) const { Free(p); }
};
using CachePtr = std::unique_ptr<nl_cache, Releaser<nl_cache, nl_cache_free>>;
using AddrPtr = std::unique_ptr<rtnl_addr, Releaser<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Releaser<rtnl_route, rtnl_route_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Releaser<rtnl_link, rtnl_link_put>>;
using NlAddrPtr = std::unique_ptr<nl_addr, Releaser<nl_addr, nl_addr_put>>;

// libnl's text for one of its (negative) error codes, as a cause.
Error nlError(int code) { return Error(LowerFirstWord(nl_geterror(std::abs(code)))); }

int familyOf(const IpAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// Returns null when libnl cannot allocate the address; hostRoute and addressOn test for that.
NlAddrPtr toNl(const IpPrefix& p) {
  auto bytes = p.Addr().Bytes();
  NlAddrPtr a(nl_addr_build(familyOf(p.Addr()), bytes.data(), bytes.size()));
  if (a) nl_addr_set_prefixlen(a.get(), p.Bits());
  return a;
}

// A missing address becomes a default IpAddr, which the callers filter out with Valid() or Is4().
// The bytes still belong to libnl and are only read here.
IpAddr fromNl(const nl_addr* a) {
  if (a == nullptr) return IpAddr();
  const auto* bytes = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  return IpAddr::FromBytes(std::span<const uint8_t>(bytes, nl_addr_get_len(a)));
}

// A route as AddRoute makes it, or as DeleteRoute names it: by destination,
// table and link alone, so that it matches whoever added the route (the
// kernel compares protocol and scope too when they are given).
enum class RouteUse { kAdd, kDelete };
Result<RoutePtr> hostRoute(int ifindex, const IpPrefix& dst, RouteUse use) {
  RoutePtr r(rtnl_route_alloc());
  NlAddrPtr d = toNl(dst);
  // A bare pointer until the route takes it over at the end, so each failing return before that
  // has to free it.
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!r || !d || nh == nullptr) {
    if (nh != nullptr) rtnl_route_nh_free(nh);
    return Fail(nlError(NLE_NOMEM));
  }
  rtnl_route_set_family(r.get(), familyOf(dst.Addr()));
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  if (use == RouteUse::kAdd) {
    rtnl_route_set_protocol(r.get(), RTPROT_STATIC);
    rtnl_route_set_priority(r.get(), kRouteMetric);
    // No gateway: the destination is on the link itself.
    rtnl_route_set_scope(r.get(), dst.Addr().Is4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  } else {
    // Zero, which the kernel takes as any protocol. The priority is left unset here for the same
    // reason: the route is not to be picked by its metric.
    rtnl_route_set_protocol(r.get(), RTPROT_UNSPEC);
    rtnl_route_set_scope(r.get(), RT_SCOPE_NOWHERE);
  }
  // The route takes its own reference to the address, so `d` can be released when this function
  // returns.
  if (int err = rtnl_route_set_dst(r.get(), d.get()); err < 0) {
    rtnl_route_nh_free(nh);
    return Fail(nlError(err));
  }
  rtnl_route_nh_set_ifindex(nh, ifindex);
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns it now
  return r;
}

// The address `p` on the interface, as AddAddress and DeleteAddress name it.
Result<AddrPtr> addressOn(int ifindex, const IpPrefix& p) {
  AddrPtr a(rtnl_addr_alloc());
  NlAddrPtr local = toNl(p);
  // Either allocation may have failed; the other one is released by its own pointer.
  if (!a || !local) return Fail(nlError(NLE_NOMEM));
  rtnl_addr_set_ifindex(a.get(), ifindex);
  rtnl_addr_set_family(a.get(), familyOf(p.Addr()));
  if (int err = rtnl_addr_set_local(a.get(), local.get()); err < 0) return Fail(nlError(err));
  rtnl_addr_set_prefixlen(a.get(), p.Bits());
  return a;
}

}  // namespace

void Netlink::SockFree::operator()(nl_sock* s) const { nl_socket_free(s); }

Result<Netlink> Netlink::Open() {
  nl_sock* s = nl_socket_alloc();
  if (s == nullptr) return Fail("open netlink", nlError(NLE_NOMEM));
  // Owns the socket before connecting, so a failed nl_connect frees it on return.
  Netlink nl(s);
  if (int err = nl_connect(s, NETLINK_ROUTE); err < 0) return Fail("open netlink", nlError(err));
  return nl;
}

Result<int> Netlink::LinkIndex(const std::string& name, LookupRetry retry) {
  // This error is returned only when `retry.attempts` is zero or less and the loop never runs.
  Error last("lookup interface " + Quote(name) + ": no tries");
  for (int i = 0; i < retry.attempts; ++i) {
    // Sleeps between tries, not after the last: 3 attempts cost at most 2 delays. The calling
    // thread is blocked meanwhile.
    if (i > 0) std::this_thread::sleep_for(retry.delay);
    rtnl_link* raw = nullptr;
    int err = rtnl_link_get_kernel(sock_.get(), 0, name.c_str(), &raw);
    LinkPtr link(raw);
    if (err >= 0 && link) return rtnl_link_get_ifindex(link.get());
    // A call that succeeds without giving a link counts as not found, so the error never carries a
    // success code.
    last = Error::Wrap("lookup interface " + Quote(name), nlError(err < 0 ? err : NLE_OBJ_NOTFOUND));
  }
  return Fail(last);
}

Result<std::vector<IpPrefix>> Netlink::Addresses(int ifindex) {
  // The cache holds the addresses of all interfaces, hence the filter by index below. Its objects
  // belong to the cache and are not released one by one.
  nl_cache* raw = nullptr;
  if (int err = rtnl_addr_alloc_cache(sock_.get(), &raw); err < 0) return Fail(nlError(err));
  CachePtr cache(raw);
  std::vector<IpPrefix> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    if (rtnl_addr_get_ifindex(a) != ifindex) continue;
    IpAddr ip = fromNl(rtnl_addr_get_local(a));
    // Entries without a local address are skipped, as fromNl gives no valid IpAddr for them.
    if (ip.Valid()) out.emplace_back(ip, rtnl_addr_get_prefixlen(a));
  }
  return out;
}

Result<void> Netlink::AddAddress(int ifindex, const IpPrefix& p) {
  auto a = addressOn(ifindex, p);
  if (!a) return Fail(a.error());
  rtnl_addr_set_flags(a->get(), IFA_F_NODAD);
  // No error code is forgiven here, unlike in AddRoute: whatever the kernel refuses goes back to
  // the caller.
  if (int err = rtnl_addr_add(sock_.get(), a->get(), 0); err < 0) return Fail(nlError(err));
  return Ok();
}

Result<void> Netlink::DeleteAddress(int ifindex, const IpPrefix& p) {
  auto a = addressOn(ifindex, p);
  if (!a) return Fail(a.error());
  // An address that is already gone is an error too, where DeleteRoute would call it done.
  if (int err = rtnl_addr_delete(sock_.get(), a->get(), 0); err < 0) return Fail(nlError(err));
  return Ok();
}

Result<std::vector<IpAddr>> Netlink::V4HostRoutes(int ifindex) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock_.get(), AF_INET, 0, &raw); err < 0) return Fail(nlError(err));
  CachePtr cache(raw);
  std::vector<IpAddr> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    // The dump covers every IPv4 table, including the local one, where the kernel keeps entries
    // for the host's own addresses.
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    // Only full-length destinations count: a /24 through the same interface is left out. The null
    // test must come first, since a route may have no destination.
    if (dst == nullptr || nl_addr_get_prefixlen(dst) != 32) continue;
    // A route that also leaves through another link is not the tunnel's.
    if (rtnl_route_get_nnexthops(r) != 1 || rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0)) != ifindex) continue;
    IpAddr ip = fromNl(dst);
    if (ip.Is4()) out.push_back(ip);
  }
  return out;
}

Result<std::vector<HostRoute>> Netlink::Routes() {
  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sock_.get(), AF_UNSPEC, &raw); err < 0) return Fail(nlError(err));
  // Owned before the next fetch, so that a failure there still frees the links.
  CachePtr links(raw);
  raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock_.get(), AF_UNSPEC, 0, &raw); err < 0) return Fail(nlError(err));
  CachePtr routes(raw);
  std::vector<HostRoute> out;
  for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    const nl_addr* dst = rtnl_route_get_dst(r);
    // A default route (no destination of its own) names no network.
    IpAddr at = fromNl(dst);
    if (!at.Valid()) continue;
    IpPrefix prefix(at, static_cast<int>(nl_addr_get_prefixlen(dst)));
    // A multipath route gives one record for each next hop; a route without next hops, such as a
    // blackhole, gives none.
    for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
      int ifindex = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, i));
      // A next hop without an interface has no link to name.
      if (ifindex <= 0) continue;
      char name[64] = {};  // a link name holds at most 15 characters
      if (rtnl_link_i2name(links.get(), ifindex, name, sizeof name) == nullptr) {
        // A link that came after the links were read.
        std::snprintf(name, sizeof name, "if%d", ifindex);
      }
      out.push_back({prefix, name});
    }
  }
  return out;
}

Result<void> Netlink::AddRoute(int ifindex, const IpPrefix& dst) {
  auto r = hostRoute(ifindex, dst, RouteUse::kAdd);
  if (!r) return Fail(r.error());
  // NLM_F_EXCL makes the kernel refuse an existing route instead of altering it. That refusal
  // arrives as NLE_EXIST and is taken as success, so adding twice is harmless.
  int err = rtnl_route_add(sock_.get(), r->get(), NLM_F_EXCL);
  if (err < 0 && err != -NLE_EXIST) return Fail(nlError(err));
  return Ok();
}

Result<void> Netlink::DeleteRoute(int ifindex, const IpPrefix& dst) {
  auto r = hostRoute(ifindex, dst, RouteUse::kDelete);
  if (!r) return Fail(r.error());
  // The kernel answers ESRCH for a route it does not have, which libnl
  // reports as "object not found".
  int err = rtnl_route_delete(sock_.get(), r->get(), 0);
  if (err < 0 && err != -NLE_OBJ_NOTFOUND) return Fail(nlError(err));
  return Ok();
}

}  // namespace holvane::tun
