// Room in the kernel's neighbour tables for a lab of many namespaces.
//
// Every network namespace's neighbour entries count against one limit, the
// initial namespace's gc_thresh3 (1024 by default, for IPv4 and for IPv6):
// a mesh of N daemons on one machine keeps N·(N−1) entries for its tunnels
// alone, since each peer's tunnel address is a neighbour of its own on a
// point-to-point device, so from about 32 daemons on the kernel refuses
// new entries ("neighbor table overflow") and sends to those peers fail
// with ENOBUFS before they reach the daemon. One real device keeps N−1.
// A NeighbourRoom raises the limits for as long as it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace holvane::testsupport {

class NeighbourRoom {
 public:
  // Raises gc_thresh2 and gc_thresh3 of IPv4 and IPv6 to `entries` where
  // they are lower (none when all are high enough already). Fails when a
  // limit cannot be read or written: "raise net/ipv4/neigh/...: ...".
  static Result<std::unique_ptr<NeighbourRoom>> Make(size_t entries);
  // Puts back each raised limit that still holds the value set here (a
  // lab beside this one may have raised it further since).
  ~NeighbourRoom();
  NeighbourRoom(const NeighbourRoom&) = delete;
  NeighbourRoom& operator=(const NeighbourRoom&) = delete;

 private:
  NeighbourRoom() = default;

  struct Raised {
    std::string path;
    std::string before;
    std::string set;
  };
  std::vector<Raised> raised_;
};

}  // namespace holvane::testsupport
