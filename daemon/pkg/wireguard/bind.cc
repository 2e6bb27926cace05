/*
 * Defines the shared error value that ends a receive thread.
 */
#include "wireguard/bind.h"

namespace holvane::wireguard {

const Error kErrNetClosed = Error::Named("use of closed network connection");

}  // namespace holvane::wireguard
