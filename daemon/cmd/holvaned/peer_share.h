// The places of the largest network taken (kMaxNetworkPeers, budget.h)
// shared between the users a configuration lists: one member who
// registers many devices takes an equal share, not every place, and the
// others' devices stay in the mesh.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "control/records.h"

namespace holvane::daemon {

// The devices of one user that did not fit.
struct DroppedPeers {
  std::string userID;  // "" for the peers listed without a user id
  size_t count = 0;

  bool operator==(const DroppedPeers&) const = default;
};

struct SharedPeers {
  // The peers kept, in the order listed.
  std::vector<control::RemotePeer> kept;
  // The users who lost devices, the most first (ties in the order the users
  // were first listed).
  std::vector<DroppedPeers> dropped;
};

// At most `places` of `peers`, taken in rounds: every user listed keeps
// one device a round, in the order the users are first listed, until the
// places are taken, so no user takes more than an equal share while
// another lost devices. Within a user the devices are taken in the order
// listed. The peers without a user id count as one user, so that leaving
// it out wins no places.
SharedPeers sharePeerPlaces(const std::vector<control::RemotePeer>& peers, size_t places);

// The one line that says what sharePeerPlaces dropped: "peer configuration
// lists 1101 peers, more than the 1024 taken; dropped 77 of user \"bo\"".
// It names the few users who lost the most (kDroppedUsersNamed, each id
// quoted and cut to kDroppedUserIDShown bytes) and counts the rest
// ("... and 40 of 12 other users"), so a configuration of many users makes
// no longer a line.
std::string droppedPeersLine(size_t listed, size_t places, const std::vector<DroppedPeers>& dropped);

}  // namespace holvane::daemon
