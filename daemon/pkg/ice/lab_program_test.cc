// The lab program, as one runs it: one side behind the endpoint-independent
// NAT, an unsafe candidate offered on the way. Needs root.
#include <gtest/gtest.h>

#include "testsupport/child_process.h"
#include "testsupport/netns.h"

namespace holvane::ice {
namespace {

// Runs the real program as a child process and judges it by its exit status and printed lines. The
// left side's related address must be its private one, while the connected pair must show public
// addresses on both ends, which proves the path went through the NAT.
TEST(LabProgramTest, PrintsCandidatesThePairAndTheEcho) {
  if (!testsupport::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testsupport::ChildProcess p(ICE_LAB_PATH, {"-left", "endpoint-independent", "-right", "open", "-remote-candidate",
                                             "1 1 udp 2015363327 127.0.0.1 5000 typ host"});
  ASSERT_TRUE(p.Started());
  // An empty status means no exit within 60 seconds; the assertion then ends the test before the
  // status is dereferenced.
  auto status = p.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  const std::string out = p.Stdout();
  EXPECT_EQ(*status, 0) << p.Output();
  EXPECT_NE(out.find("left candidate: "), std::string::npos) << out;
  EXPECT_NE(out.find("right candidate: "), std::string::npos) << out;
  EXPECT_NE(out.find(" typ srflx raddr 10.0.1.2 rport "), std::string::npos) << out;
  // The loopback candidate must be refused without stopping the run.
  EXPECT_NE(out.find("ice: rejecting unsafe remote candidate address 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("connected local=198.51.100.10:"), std::string::npos) << out;
  EXPECT_NE(out.find(" remote=198.51.100.11:"), std::string::npos) << out;
  EXPECT_NE(out.find("echoed: hello through the lab\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace holvane::ice
