// Helpers for the tunnel interface's namespace tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/private_file.h"
#include "base/strings.h"
#include "derp/hybrid_bind.h"
#include "testsupport/netns.h"
#include "testsupport/programs.h"
#include "wireguard/udp_bind.h"

namespace holvane::tun::testing {

// The daemon's transport stack without its ICE layer: the relay layer
// (with no relays) over native UDP.
inline std::shared_ptr<wireguard::Bind> TestBind() {
  return std::make_shared<derp::HybridBind>(std::make_shared<wireguard::UdpBind>(), nullptr);
}

// The non-empty lines of `text`, without surrounding blanks.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto t = TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The first word of each line (a route's destination).
inline std::vector<std::string> FirstWords(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

// A file as seen from inside the namespace `ns` (the sysctl tree is the
// namespace's own); nothing when it does not exist there.
inline std::optional<std::string> ReadInNetns(const std::string& ns, const std::string& path) {
  std::optional<std::string> out;
  EXPECT_TRUE(testsupport::RunInNetns(ns, [&] {
    if (auto r = ReadWholeFile(path)) out = std::string(TrimSpace(*r));
  }));
  return out;
}

// Skips the test unless it runs as root with `ip` and `nft` at hand.
#define HOLVANE_NEEDS_NETNS_AND_NFT()                                                                                  \
  do {                                                                                                                 \
    if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";                                 \
    if (!std::filesystem::exists(testsupport::kNftProgram)) GTEST_SKIP() << testsupport::kNftProgram << " is missing"; \
  } while (0)

}  // namespace holvane::tun::testing
