// Candidate texts: what is read from a peer, what is written for it, and
// which remote addresses are refused.
#include "ice/candidate_text.h"

#include <gtest/gtest.h>

namespace holvane::ice {
namespace {

// A row with an error text must fail, and its address, port and type are then not looked at; a row
// with an empty one must parse and give those three.
TEST(CandidateTextTest, Parse) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
    const char* address;
    uint16_t port;
    const char* type;
  };
  // The numeric limits are tried from above: 4294967296 is 2^32, one more than the uint32_t
  // priority holds, and 99999 and 70000 exceed the 65535 of the uint16_t ports. The row ending in
  // "generation 0" shows that extra fields after the type do not fail the parse.
  const Case cases[] = {
      {"1 1 udp 2015363327 192.168.1.10 50000 typ host", "", "192.168.1.10", 50000, "host"},
      {"candidate:1 1 udp 2015363327 192.168.1.10 50000 typ host", "", "192.168.1.10", 50000, "host"},
      {"1 1 UDP 1677721855 203.0.113.7 40001 typ srflx raddr 10.0.1.2 rport 50000", "", "203.0.113.7", 40001, "srflx"},
      {"2 1 udp 1 2001:db8::1 9 typ host generation 0", "", "2001:db8::1", 9, "host"},
      {"1 1 udp 1 peer.example 50000 typ host", "", "peer.example", 50000, "host"},
      {"1 1 udp 2015363327 192.168.1.10 50000 typ", "too few fields in", "", 0, ""},
      {"", "too few fields in", "", 0, ""},
      {"1 x udp 1 192.168.1.10 50000 typ host", "invalid component \"x\"", "", 0, ""},
      {"1 1 udp -5 192.168.1.10 50000 typ host", "invalid priority \"-5\"", "", 0, ""},
      {"1 1 udp 4294967296 192.168.1.10 50000 typ host", "priority \"4294967296\" out of range", "", 0, ""},
      {"1 1 udp 1 192.168.1.10 99999 typ host", "port \"99999\" out of range", "", 0, ""},
      {"1 1 udp 1 192.168.1.10 50000 type host", "missing \"typ\"", "", 0, ""},
      {"1 1 udp 1 1.2.3.4 5 typ srflx raddr 10.0.0.1 rport 70000", "rport \"70000\" out of range", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto f = parseCandidateText(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(f) << c.text;
      // rfind from position 0 can match only at the very start, so this is a prefix test and a row
      // may leave out the end of a message.
      EXPECT_EQ(f.error().Text().rfind(c.error, 0), 0u) << f.error().Text();
      continue;
    }
    ASSERT_TRUE(f) << c.text << ": " << f.error().Text();
    EXPECT_EQ(f->Address, c.address);
    EXPECT_EQ(f->Port, c.port);
    EXPECT_EQ(f->Type, c.type);
  }
  // The related address and port, the component and the priority have no column in the table, so
  // one srflx text checks them here.
  auto srflx = parseCandidateText("1 1 udp 1 203.0.113.7 40001 typ srflx raddr 10.0.1.2 rport 50000").value();
  EXPECT_EQ(srflx.RelatedAddress, "10.0.1.2");
  EXPECT_EQ(srflx.RelatedPort, 50000);
  EXPECT_EQ(srflx.Component, 1u);
  EXPECT_EQ(srflx.Priority, 1u);
}

TEST(CandidateTextTest, BothWays) {
  // Going out: the library's prefix dropped, its transport lower-cased.
  const std::pair<const char*, const char*> out[] = {
      {"a=candidate:1 1 UDP 2015363327 192.168.1.10 50000 typ host", "1 1 udp 2015363327 192.168.1.10 50000 typ host"},
      {"a=candidate:2 1 UDP 1677721855 203.0.113.7 40001 typ srflx raddr 10.0.1.2 rport 50000\r\n",
       "2 1 udp 1677721855 203.0.113.7 40001 typ srflx raddr 10.0.1.2 rport 50000"},
      {"candidate:3 1 UDP 1 2001:db8::1 9 typ host", "3 1 udp 1 2001:db8::1 9 typ host"},
  };
  for (const auto& [line, want] : out) EXPECT_EQ(candidateTextFromLibrary(line), want);
  // Coming in: with or without "candidate:", the library's prefix in front.
  const std::pair<const char*, const char*> in[] = {
      {"1 1 udp 2015363327 192.168.1.10 50000 typ host", "a=candidate:1 1 udp 2015363327 192.168.1.10 50000 typ host"},
      {"candidate:1 1 udp 2015363327 192.168.1.10 50000 typ host",
       "a=candidate:1 1 udp 2015363327 192.168.1.10 50000 typ host"},
      {" 1 1 udp 1 192.168.1.10 50000 typ host\n", "a=candidate:1 1 udp 1 192.168.1.10 50000 typ host"},
  };
  // The last row shows that a space in front and a line ending behind are dropped, so the library
  // gets one clean line.
  for (const auto& [text, want] : in) EXPECT_EQ(libraryLineFromCandidateText(text), want);
}

TEST(CandidateTextTest, UnsafeRemoteAddresses) {
  const char* refused[] = {"127.0.0.1", "::1", "::ffff:127.0.0.1", "169.254.1.1", "fe80::1", "fe80::1%eth9",
                           "0.0.0.0",   "::",  "224.0.0.1",        "ff02::1"};
  for (const char* a : refused) {
    auto r = checkRemoteAddress(a);
    ASSERT_FALSE(r) << a;
    // The error quotes the address exactly as given: "fe80::1%eth9" keeps its zone here, though
    // the zone plays no part in the refusal.
    EXPECT_EQ(r.error().Text(), std::string("ice: rejecting unsafe remote candidate address ") + a);
  }
  const char* allowed[] = {"192.168.1.10", "10.0.1.2",         "198.51.100.10",
                           "2001:db8::1",  "::ffff:192.0.2.1", "peer.example"};
  for (const char* a : allowed) EXPECT_TRUE(checkRemoteAddress(a)) << a;
}

}  // namespace
}  // namespace holvane::ice
