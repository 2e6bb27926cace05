// A STUN binding request of our own, from a UDP socket in the calling
// thread's network namespace: the tests' check that a STUN server answers,
// and of what a NAT in front of the socket maps it to.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/netaddr.h"
#include "base/result.h"

namespace holvane::testsupport {

// Sends a binding request every 100 ms from a socket bound to `localPort`
// (0: any) until `server` answers with success or `timeout` passes, and
// returns the address the server saw (its XOR-MAPPED-ADDRESS).
Result<AddrPort> StunBinding(const AddrPort& server, std::chrono::milliseconds timeout, uint16_t localPort = 0);

}  // namespace holvane::testsupport
