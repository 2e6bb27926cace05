// The NAT matrix: two agents, the left one dialling, each on the public
// segment or behind a NAT of the lab, and which pairs connect. Needs root.
//
// Rows that cannot connect without a relay fail at the dial deadline; it is
// kept short here, as every connecting row connects in well under a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "ice/candidate_text.h"
#include "testsupport/ice_pair.h"

namespace holvane::ice {
namespace {

using testsupport::CandidateTiming;
using testsupport::CandidateType;
using testsupport::ConnectPair;
using testsupport::LabAgent;
using testsupport::SendAndReceive;

using namespace std::chrono_literals;
using testsupport::Nat;
using testsupport::NatLab;

constexpr auto kFailingRowDeadline = 3s;

struct Row {
  Nat left, right;
  bool connects;
  // How each side's candidate reached the other: the type of the remote
  // candidate that the other side's connection uses.
  const char* leftSeenAs;
  const char* rightSeenAs;
};

// "endpoint_dependent_vs_open": the NAT names in a test name's alphabet.
std::string rowName(const Row& r) {
  std::string name = std::string(NatName(r.left)) + "_vs_" + std::string(NatName(r.right));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

void PrintTo(const Row& r, std::ostream* os) { *os << NatName(r.left) << " / " << NatName(r.right); }

class NatMatrixTest : public ::testing::TestWithParam<Row> {};

// The srflx candidate that a side behind a NAT gathers: its router's public
// address, with its own private address and port as the related address.
void expectServerReflexive(const LabAgent& side, const NatLab::Peer& peer) {
  bool found = false;
  for (const auto& c : side.Candidates()) {
    auto f = parseCandidateText(c).value();
    if (f.Type != "srflx") continue;
    found = true;
    EXPECT_EQ(f.Address, peer.publicAddress) << c;
    EXPECT_EQ(f.RelatedAddress, peer.address) << c;
    EXPECT_NE(f.RelatedPort, 0) << c;
    EXPECT_NE(c.find(" typ srflx raddr " + peer.address + " rport "), std::string::npos) << c;
  }
  EXPECT_TRUE(found) << "no srflx candidate";
}

TEST_P(NatMatrixTest, Connects) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  const Row row = GetParam();
  NatLab::Options o;
  o.peers = {row.left, row.right};
  auto built = NatLab::Build(o);
  ASSERT_TRUE(built) << built.error().Text();
  NatLab& lab = **built;

  Config cfg;
  cfg.CheckTimeout = row.connects ? kCheckTimeout : kFailingRowDeadline;
  LabAgent left, right;
  cfg.Controlling = true;
  ASSERT_TRUE(left.Make(lab, 0, cfg, 10s));
  cfg.Controlling = false;
  ASSERT_TRUE(right.Make(lab, 1, cfg, 10s));
  for (size_t i : {0, 1}) {
    if (lab.peer(i).nat != Nat::kOpen) expectServerReflexive(i == 0 ? left : right, lab.peer(i));
  }

  auto r = ConnectPair(left, right, CandidateTiming::kBeforeChecks);
  auto ms = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "row " << NatName(row.left) << " / " << NatName(row.right) << ": ";
  if (r.dialed && r.accepted) {
    std::cout << "connected, dial " << ms(r.dialTook) << " ms, accept " << ms(r.acceptTook) << " ms; left seen as "
              << CandidateType(right.conn->RemoteCandidate()) << ", right seen as "
              << CandidateType(left.conn->RemoteCandidate()) << "\n";
  } else {
    std::cout << "dial: " << (r.dialed ? "connected" : r.dialed.error().Text()) << " after " << ms(r.dialTook)
              << " ms; accept: " << (r.accepted ? "connected" : r.accepted.error().Text()) << " after "
              << ms(r.acceptTook) << " ms\n";
  }

  if (!row.connects) {
    ASSERT_FALSE(r.dialed) << "connected over " << (*r.dialed)->RemoteCandidate();
    ASSERT_FALSE(r.accepted);
    EXPECT_TRUE(r.dialed.error().Is(kErrDeadlineExceeded)) << r.dialed.error().Text();
    EXPECT_LT(r.dialTook, kFailingRowDeadline + 1500ms) << "no hanging past the deadline";
    EXPECT_LT(r.acceptTook, kFailingRowDeadline + 1500ms);
    return;
  }
  ASSERT_TRUE(r.dialed) << r.dialed.error().Text();
  ASSERT_TRUE(r.accepted) << r.accepted.error().Text();
  EXPECT_EQ(CandidateType(right.conn->RemoteCandidate()), row.leftSeenAs) << right.conn->RemoteCandidate();
  EXPECT_EQ(CandidateType(left.conn->RemoteCandidate()), row.rightSeenAs) << left.conn->RemoteCandidate();
  EXPECT_EQ(right.conn->RemoteAddr().Addr.String(), lab.peer(0).publicAddress);
  EXPECT_EQ(left.conn->RemoteAddr().Addr.String(), lab.peer(1).publicAddress);
  for (int i = 0; i < 10; i++) {
    auto there = SendAndReceive(*left.conn, *right.conn, "datagram " + std::to_string(i), 5s);
    ASSERT_TRUE(there) << there.error().Text();
    auto back = SendAndReceive(*right.conn, *left.conn, *there, 5s);
    ASSERT_TRUE(back) << back.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NatMatrixTest,
                         ::testing::Values(Row{Nat::kOpen, Nat::kOpen, true, "host", "host"},
                                           Row{Nat::kEndpointIndependent, Nat::kOpen, true, "srflx", "host"},
                                           Row{Nat::kEndpointIndependent, Nat::kEndpointIndependent, true, "srflx",
                                               "srflx"},
                                           Row{Nat::kEndpointDependent, Nat::kOpen, true, "prflx", "host"},
                                           Row{Nat::kEndpointDependent, Nat::kEndpointIndependent, false, "", ""},
                                           Row{Nat::kEndpointDependent, Nat::kEndpointDependent, false, "", ""}),
                         [](const auto& info) { return rowName(info.param); });

}  // namespace
}  // namespace holvane::ice
