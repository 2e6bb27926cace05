#include "tlsclient/resolve.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace holvane::tlsclient {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Resolved {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

ResolveHandler into(std::optional<Resolved>& out) {
  return [&out](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    out.emplace(Resolved{ec, {}});
    for (const auto& r : results) out->endpoints.push_back(r.endpoint());
  };
}

// A literal is done before Resolve returns, with the I/O context never run:
// no resolver thread to start and hear back from.
TEST(Resolve, LiteralsAreParsedOnTheCallingThread) {
  struct Case {
    const char* host;
    tcp::endpoint want;
  };
  const Case cases[] = {
      {"127.0.0.1", {asio::ip::make_address("127.0.0.1"), 8443}},
      {"::1", {asio::ip::make_address("::1"), 8443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    tcp::resolver resolver(io);
    std::optional<Resolved> got;
    Resolve(resolver, c.host, "8443", true, into(got));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ec) << got->ec.message();
    EXPECT_EQ(got->endpoints, std::vector<tcp::endpoint>{c.want});
  }
}

// A name is looked up as usual: the answer comes on the I/O context.
TEST(Resolve, NamesAreLookedUpOnTheIOContext) {
  asio::io_context io;
  tcp::resolver resolver(io);
  std::optional<Resolved> got;
  Resolve(resolver, "localhost", "8443", false, into(got));
  EXPECT_FALSE(got.has_value());
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ec) << got->ec.message();
  ASSERT_FALSE(got->endpoints.empty());
  for (const auto& e : got->endpoints) {
    EXPECT_TRUE(e.address().is_loopback()) << e;
    EXPECT_EQ(e.port(), 8443);
  }
}

}  // namespace
}  // namespace holvane::tlsclient
