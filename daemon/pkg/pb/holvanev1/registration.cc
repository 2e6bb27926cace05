/*
 * Passes each service implementation to the gRPC builder by raw pointer; ownership stays with the
 * caller, and registration has to come before BuildAndStart.
 */
#include "pb/holvanev1/services.h"

namespace holvane::v1 {

void RegisterDaemonServiceServer(::grpc::ServerBuilder& server, DaemonService::Service* impl) {
  server.RegisterService(impl);
}

void RegisterDaemonDiagnosticsServiceServer(::grpc::ServerBuilder& server, DaemonDiagnosticsService::Service* impl) {
  server.RegisterService(impl);
}

void RegisterDaemonVoiceServiceServer(::grpc::ServerBuilder& server, DaemonVoiceService::Service* impl) {
  server.RegisterService(impl);
}

}  // namespace holvane::v1
