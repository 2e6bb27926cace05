// Pings many addresses at once from the calling thread's network
// namespace, through one raw ICMP socket (root): how a lab sees which
// peers answer across a tunnel and how fast, without a ping process per
// address. Echo requests carry an identifier of their own socket and a
// sequence number per request, so that replies to another pinger, or late
// ones, are told apart.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace holvane::testsupport {

struct PingTally {
  std::string address;
  int sent = 0;
  int answered = 0;
  std::vector<double> rttMs;  // one per answered request, in the order of the answers
};

// `rounds` echo requests to every IPv4 address of `addresses`, all
// addresses at once in each round, `interval` between rounds; answers are
// waited for until `wait` after the last round, or until every request has
// had its answer. One tally per address, in order.
Result<std::vector<PingTally>> PingEach(const std::vector<std::string>& addresses, int rounds,
                                        std::chrono::milliseconds interval, std::chrono::milliseconds wait);

// Echo requests every `interval` to each address that has not answered
// yet, until all have or `timeout` passes: per address, the time from the
// call to its first answer, or nothing.
Result<std::vector<std::optional<std::chrono::milliseconds>>> FirstReplies(const std::vector<std::string>& addresses,
                                                                           std::chrono::milliseconds interval,
                                                                           std::chrono::milliseconds timeout);

}  // namespace holvane::testsupport
