#include "holvaned/peer_share.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text_forms.h"
#include "holvaned/budget.h"

namespace holvane::daemon {

namespace {

// `s` cut to at most `max` bytes at a character boundary, quoted; "..."
// after the quotes when something was cut.
std::string quotedPrefix(std::string_view s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    char32_t rune;
    int n = DecodeUtf8(s.substr(end), rune);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (end + len > max) break;
    end += len;
  }
  return Quote(s.substr(0, end)) + (end < s.size() ? "..." : "");
}

std::string droppedOf(const DroppedPeers& d) {
  if (d.userID.empty()) return fmt::format("{} without a user id", d.count);
  return fmt::format("{} of user {}", d.count, quotedPrefix(d.userID, kDroppedUserIDShown));
}

}  // namespace

SharedPeers sharePeerPlaces(const std::vector<control::RemotePeer>& peers, size_t places) {
  // The users in the order first listed, with their devices' number.
  std::map<std::string, size_t> userIndex;
  std::vector<const std::string*> users;
  std::vector<size_t> listed;
  std::vector<size_t> userOf(peers.size());
  for (size_t i = 0; i < peers.size(); i++) {
    auto [it, added] = userIndex.try_emplace(peers[i].UserID, users.size());
    if (added) {
      users.push_back(&it->first);
      listed.push_back(0);
    }
    userOf[i] = it->second;
    listed[it->second]++;
  }

  // Rounds of one device per user, counted rather than walked: the share
  // `level` is the most rounds that every user still in them fills; the
  // places left after them go one each to the users who still have
  // devices, in the order first listed.
  std::vector<size_t> byCount(listed);
  std::sort(byCount.begin(), byCount.end());
  size_t left = places;
  size_t level = SIZE_MAX;
  for (size_t k = 0; k < byCount.size(); k++) {
    size_t share = left / (byCount.size() - k);
    if (byCount[k] > share) {
      level = share;
      left -= share * (byCount.size() - k);
      break;
    }
    left -= byCount[k];
  }
  std::vector<size_t> take(users.size());
  for (size_t u = 0; u < users.size(); u++) {
    take[u] = std::min(listed[u], level);
    if (listed[u] > level && left > 0) {
      take[u]++;
      left--;
    }
  }

  SharedPeers out;
  std::vector<size_t> taken(users.size());
  for (size_t i = 0; i < peers.size(); i++) {
    if (taken[userOf[i]] < take[userOf[i]]) {
      taken[userOf[i]]++;
      out.kept.push_back(peers[i]);
    }
  }
  for (size_t u = 0; u < users.size(); u++) {
    if (listed[u] > take[u]) out.dropped.push_back({*users[u], listed[u] - take[u]});
  }
  std::stable_sort(out.dropped.begin(), out.dropped.end(),
                   [](const DroppedPeers& a, const DroppedPeers& b) { return a.count > b.count; });
  return out;
}

std::string droppedPeersLine(size_t listed, size_t places, const std::vector<DroppedPeers>& dropped) {
  std::string line = fmt::format("peer configuration lists {} peers, more than the {} taken; dropped ", listed, places);
  const size_t named = std::min(dropped.size(), kDroppedUsersNamed);
  for (size_t i = 0; i < named; i++) {
    if (i > 0) line += ", ";
    line += droppedOf(dropped[i]);
  }
  if (dropped.size() > named) {
    size_t rest = 0;
    for (size_t i = named; i < dropped.size(); i++) rest += dropped[i].count;
    const size_t others = dropped.size() - named;
    line += fmt::format(" and {} of {} other {}", rest, others, others == 1 ? "user" : "users");
  }
  return line;
}

}  // namespace holvane::daemon
