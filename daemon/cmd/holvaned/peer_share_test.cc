/*
 * Checks how a limited number of places is split between users and how the loss is put into one
 * line. The helpers turn short lists of user names into peers whose ids tell the user and the
 * device's number, so an expected result reads as a list of ids that fixes both who was kept and
 * in what order. Sharing is tried on small tables and once at kMaxNetworkPeers. The wording is
 * tested on hand-made DroppedPeers, so it does not depend on the sharing.
 */
#include "holvaned/peer_share.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "holvaned/budget.h"

namespace holvane::daemon {
namespace {

// Peers of the users named, one a device, in the order given; a device's
// id is its user's id and its number within the user ("bo0", "bo1"), or
// "-0", "-1" for the devices listed without a user id.
std::vector<control::RemotePeer> devicesOf(const std::vector<std::string>& users) {
  std::map<std::string, int> n;
  std::vector<control::RemotePeer> peers;
  for (const auto& u : users) {
    control::RemotePeer p;
    p.UserID = u;
    // The count starts at 0 on a user's first device and goes up after use: {"a", "b", "a"} gives
    // "a0", "b0", "a1". The dash goes only into the id; UserID stays empty, which is what the
    // sharing looks at.
    p.ID = (u.empty() ? "-" : u) + std::to_string(n[u]++);
    peers.push_back(p);
  }
  return peers;
}

std::vector<std::string> repeat(const std::string& user, size_t n) { return std::vector<std::string>(n, user); }

// Keeps the order of the parts, which matters because both the spare places and the ties among the
// dropped go by the order of first listing.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SharePeerPlaces, EveryUserListedKeepsAnEqualShare) {
  struct Case {
    const char* what;
    std::vector<std::string> users;
    size_t places;
    std::vector<std::string> kept;
    std::vector<DroppedPeers> dropped;
  };
  // Two cases traced. For 7 places and three users with 3 devices each, the share is 7 / 3 = 2 and
  // one place is left, which goes to "a", so "b" and "c" lose one each. For 9 places and counts
  // 10, 1, 10, 2, the users with 1 and 2 devices fit whole and leave 6, so the two large ones keep
  // 6 / 2 = 3 and lose 7.
  const Case cases[] = {
      {"one user over the places: the first listed", repeat("bo", 6), 4, {"bo0", "bo1", "bo2", "bo3"}, {{"bo", 2}}},
      {"one user pushing another out: the other keeps its device",
       concat({repeat("bo", 10), {"carol"}}),
       4,
       {"bo0", "bo1", "bo2", "carol0"},
       {{"bo", 7}}},
      {"two users over, listed in turns: half each, the order kept",
       {"a", "b", "a", "b", "a", "a", "b", "b"},
       4,
       {"a0", "b0", "a1", "b1"},
       {{"a", 2}, {"b", 2}}},
      {"a place left after the rounds goes to the user listed first",
       concat({repeat("a", 3), repeat("b", 3), repeat("c", 3)}),
       7,
       {"a0", "a1", "a2", "b0", "b1", "c0", "c1"},
       {{"b", 1}, {"c", 1}}},
      {"many users: the small ones whole, the large ones share the rest",
       concat({repeat("c", 10), {"a"}, repeat("d", 10), {"b", "b"}}),
       9,
       {"c0", "c1", "c2", "a0", "d0", "d1", "d2", "b0", "b1"},
       {{"c", 7}, {"d", 7}}},
      {"the most dropped named first",
       concat({repeat("a", 2), repeat("b", 5), repeat("c", 9)}),
       6,
       {"a0", "a1", "b0", "b1", "c0", "c1"},
       {{"c", 7}, {"b", 3}}},
      {"peers without a user id are one user, not one each",
       concat({repeat("", 6), repeat("a", 2)}),
       4,
       {"-0", "-1", "a0", "a1"},
       {{"", 4}}},
      {"no user ids at all: the first listed", repeat("", 5), 3, {"-0", "-1", "-2"}, {{"", 2}}},
      {"within the places: all kept", {"a", "b", "a"}, 3, {"a0", "b0", "a1"}, {}},
      {"no places", {"a", "b"}, 0, {}, {{"a", 1}, {"b", 1}}},
  };
  for (const Case& c : cases) {
    SharedPeers got = sharePeerPlaces(devicesOf(c.users), c.places);
    std::vector<std::string> ids;
    for (const auto& p : got.kept) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.kept) << c.what << ": kept " << fmt::format("{}", fmt::join(ids, " "));
    // The order of the dropped users is compared too: the most devices lost first, and equal
    // losses in the order first listed.
    EXPECT_EQ(got.dropped, c.dropped) << c.what;
  }
}

// The issue's numbers at the real cap: 1,100 devices of one member listed
// before another's one.
TEST(SharePeerPlaces, OneMembersManyDevicesLeaveTheOthersInPlace) {
  // Taking the first 1024 peers would fill every place with "bo". Instead carol's one device is
  // below the share of 1024 / 2 = 512 and is kept, which leaves 1023 places for "bo" (bo0 to
  // bo1022) and drops 1100 - 1023 = 77.
  auto peers = devicesOf(concat({repeat("bo", 1100), {"carol"}}));
  SharedPeers got = sharePeerPlaces(peers, kMaxNetworkPeers);
  // An assertion, since the checks below index into the list and would be out of range on a
  // shorter one.
  ASSERT_EQ(got.kept.size(), kMaxNetworkPeers);
  EXPECT_EQ(got.kept.back().ID, "carol0");
  EXPECT_EQ(got.kept[kMaxNetworkPeers - 2].ID, "bo1022");
  EXPECT_EQ(got.dropped, (std::vector<DroppedPeers>{{"bo", 77}}));
}

TEST(DroppedPeersLine, NamesTheFewWhoLostMostAndCountsTheRest) {
  const std::string head = "peer configuration lists 1101 peers, more than the 1024 taken; dropped ";
  // With 63 single bytes in front, the two-byte character that follows would pass the limit on
  // shown bytes. It must be left out whole, with no half of it before the closing quote.
  const std::string cut = std::string(63, 'x');
  struct Case {
    const char* what;
    std::vector<DroppedPeers> dropped;
    std::string want;
  };
  // At most three users are named. With four, the last is summed up as "1 of 1 other user":
  // devices first, then users, and the singular for one user. With six, the last three lose one
  // device each, hence "3 of 3 other users".
  const Case cases[] = {
      {"one user", {{"bo", 77}}, R"(77 of user "bo")"},
      {"without a user id", {{"", 5}}, "5 without a user id"},
      {"three users", {{"a", 9}, {"", 3}, {"c", 1}}, R"(9 of user "a", 3 without a user id, 1 of user "c")"},
      {"one more",
       {{"a", 9}, {"b", 3}, {"c", 2}, {"d", 1}},
       R"(9 of user "a", 3 of user "b", 2 of user "c" and 1 of 1 other user)"},
      {"many more",
       {{"a", 50}, {"b", 20}, {"c", 7}, {"d", 1}, {"e", 1}, {"f", 1}},
       R"(50 of user "a", 20 of user "b", 7 of user "c" and 3 of 3 other users)"},
      // An id is the control plane's text: quoted, so it cannot break the
      // line, and cut, at a character's start, so it cannot make it long.
      {"a line feed in an id", {{"bo\nWARN: forged", 1}}, R"(1 of user "bo\nWARN: forged")"},
      {"a long id", {{cut + "\xc3\xa9" + std::string(1 << 20, 'y'), 2}}, "2 of user \"" + cut + "\"..."},
  };
  for (const Case& c : cases) {
    // The two totals are only printed, not checked against the dropped counts, so the same pair
    // serves every case.
    EXPECT_EQ(droppedPeersLine(1101, 1024, c.dropped), head + c.want) << c.what;
  }
}

}  // namespace
}  // namespace holvane::daemon
