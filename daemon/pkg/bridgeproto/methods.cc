/*
 * Looks a name up in the shared method list by a linear, byte-exact search.
 */
#include "bridgeproto/methods.h"

#include <algorithm>

namespace holvane::bridgeproto {

bool IsBridgeMethod(std::string_view name) {
  return std::find(kBridgeMethods.begin(), kBridgeMethods.end(), name) != kBridgeMethods.end();
}

}  // namespace holvane::bridgeproto
