// Small helpers on Unix stream sockets: the IPC listener and dialer, the
// desktop shell's single-instance channel.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "base/result.h"

namespace holvane {

// The address of `path`; fails with ENAMETOOLONG ("op path: file name too
// long") for a path that does not fit sun_path.
Result<sockaddr_un> UnixAddr(std::string_view op, const std::string& path);

// A new blocking, close-on-exec Unix stream socket.
Result<int> NewUnixSocket(std::string_view op, const std::string& path);

// The uid of the process at the other end of a connected Unix socket: the
// one that connected (seen by the daemon) or that listens (seen by a client).
Result<uid_t> PeerUID(int fd);

}  // namespace holvane
