// What the tunnel benchmarks measure between two network namespaces: the
// average round-trip time of 200 pings at 10 ms intervals, and iperf3's
// receiver-side TCP throughput. Measures only; never judges the figures.
#pragma once

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "figures.h"
#include "testsupport/child_process.h"
#include "testsupport/netns.h"
#include "testsupport/programs.h"

namespace holvane::bench {

inline constexpr const char* kIperf = "/usr/bin/iperf3";

// Average round-trip time in ms from `ns` to `to`, or -1.
inline double PingRtt(testsupport::NetnsLab& lab, const std::string& ns, const std::string& to) {
  auto out = lab.Exec(ns, testsupport::kPingProgram, {"-c", "200", "-i", "0.01", "-q", to});
  if (!out) return -1;
  // "rtt min/avg/max/mdev = 0.031/0.045/0.101/0.010 ms"
  auto at = out->out.find(" = ");
  if (at == std::string::npos) return -1;
  double mn, avg;
  if (std::sscanf(out->out.c_str() + at + 3, "%lf/%lf", &mn, &avg) != 2) return -1;
  return avg;
}

// TCP throughput in Mbit/s from `client` to the iperf3 server started in
// `serverNs` on `serverIp` (the other way with `reverse`), or -1.
inline double IperfMbps(testsupport::NetnsLab& lab, const std::string& client, const std::string& serverNs,
                        const std::string& serverIp, int seconds, bool reverse) {
  testsupport::ChildProcess server(testsupport::kIpProgram,
                                   {"netns", "exec", serverNs, kIperf, "-s", "-1", "--forceflush", "-p", "5201"});
  if (!server.WaitForOutput("Server listening", std::chrono::seconds(10))) return -1;
  std::vector<std::string> args = {"-c", serverIp, "-p", "5201", "-t", std::to_string(seconds), "-J"};
  if (reverse) args.push_back("-R");
  auto out = lab.Exec(client, kIperf, args);
  (void)server.Wait(std::chrono::seconds(10));
  if (!out) return -1;
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  if (j.is_discarded()) return -1;
  return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

}  // namespace holvane::bench
