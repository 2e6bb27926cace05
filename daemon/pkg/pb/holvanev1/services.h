// The three services of the daemon protocol, their bases and registration.
//
// Every service implementation derives from its Unimplemented...Server base
// and overrides what it provides; every RPC it leaves alone answers
// Unimplemented with "method <Name> not implemented" (the generated bases
// would answer with an empty text).
#pragma once

#include <grpcpp/grpcpp.h>

#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvane/v1/media.grpc.pb.h"

namespace holvane::v1 {

#define HOLVANE_UNIMPLEMENTED_RPC(Method)                                                             \
  ::grpc::Status Method(::grpc::ServerContext*, const Method##Request*, Method##Response*) override { \
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method " #Method " not implemented");   \
  }

class UnimplementedDaemonServiceServer : public DaemonService::Service {
 public:
  HOLVANE_UNIMPLEMENTED_RPC(GetStatus)
  HOLVANE_UNIMPLEMENTED_RPC(ListPeers)
  HOLVANE_UNIMPLEMENTED_RPC(Connect)
  HOLVANE_UNIMPLEMENTED_RPC(Disconnect)
  HOLVANE_UNIMPLEMENTED_RPC(EnterNetwork)
  HOLVANE_UNIMPLEMENTED_RPC(LeaveNetwork)
  HOLVANE_UNIMPLEMENTED_RPC(GetLocalProfile)
  HOLVANE_UNIMPLEMENTED_RPC(EnrollDevice)
  HOLVANE_UNIMPLEMENTED_RPC(RefreshSession)
  HOLVANE_UNIMPLEMENTED_RPC(UnenrollDevice)
};

class UnimplementedDaemonDiagnosticsServiceServer : public DaemonDiagnosticsService::Service {
 public:
  HOLVANE_UNIMPLEMENTED_RPC(Ping)
  HOLVANE_UNIMPLEMENTED_RPC(ForceDERP)
};

class UnimplementedDaemonVoiceServiceServer : public DaemonVoiceService::Service {
 public:
  HOLVANE_UNIMPLEMENTED_RPC(VoiceJoin)
  HOLVANE_UNIMPLEMENTED_RPC(VoiceLeave)
  HOLVANE_UNIMPLEMENTED_RPC(SetMute)
  HOLVANE_UNIMPLEMENTED_RPC(SetDeafen)
  HOLVANE_UNIMPLEMENTED_RPC(GetVoiceStatus)
  HOLVANE_UNIMPLEMENTED_RPC(ListAudioDevices)
  HOLVANE_UNIMPLEMENTED_RPC(SetAudioDevices)
  HOLVANE_UNIMPLEMENTED_RPC(SetVoiceInputMode)
  HOLVANE_UNIMPLEMENTED_RPC(SetPushToTalk)
};

#undef HOLVANE_UNIMPLEMENTED_RPC

// Each registers one service on the server being built. The daemon calls
// them in this order, before the server starts: daemon, diagnostics, voice.
// The implementation must outlive the server.
void RegisterDaemonServiceServer(::grpc::ServerBuilder& server, DaemonService::Service* impl);
void RegisterDaemonDiagnosticsServiceServer(::grpc::ServerBuilder& server, DaemonDiagnosticsService::Service* impl);
void RegisterDaemonVoiceServiceServer(::grpc::ServerBuilder& server, DaemonVoiceService::Service* impl);

}  // namespace holvane::v1
