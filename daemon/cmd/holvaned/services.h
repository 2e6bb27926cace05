// The daemon's gRPC services.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "holvaned/daemon.h"

namespace holvane::daemon {

// The three services, registered in order: daemon, diagnostics, voice. They
// hold the record by reference and must outlive the server.
class Services {
 public:
  virtual ~Services() = default;
};

// Registers the daemon's three services on the server being built.
std::unique_ptr<Services> registerGRPCServices(grpc::ServerBuilder& builder, Daemon& d);

}  // namespace holvane::daemon
