#include "holvaned/services.h"

#include "pb/holvanev1/services.h"

namespace holvane::daemon {

namespace {

// Until the command dispatcher serves them, every RPC gives the protocol's
// answer for an RPC not provided.
class UnservedServices : public Services {
 public:
  v1::UnimplementedDaemonServiceServer daemon;
  v1::UnimplementedDaemonDiagnosticsServiceServer diagnostics;
  v1::UnimplementedDaemonVoiceServiceServer voice;
};

}  // namespace

std::unique_ptr<Services> registerGRPCServices(grpc::ServerBuilder& builder, Daemon&) {
  auto s = std::make_unique<UnservedServices>();
  v1::RegisterDaemonServiceServer(builder, &s->daemon);
  v1::RegisterDaemonDiagnosticsServiceServer(builder, &s->diagnostics);
  v1::RegisterDaemonVoiceServiceServer(builder, &s->voice);
  return s;
}

}  // namespace holvane::daemon
