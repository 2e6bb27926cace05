// A gRPC channel to one daemon of the mesh lab, kept for a whole
// measurement (the lab's RPC starts a client program for every call), and
// the timing of calls made through it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvane/v1/media.grpc.pb.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "testsupport/mesh_lab.h"

namespace holvane::bench {

class DaemonClient {
 public:
  static Result<DaemonClient> Dial(const testsupport::MeshLab& lab, testsupport::MeshLab::Side side) {
    auto key = ipc::LoadKey(lab.KeyFile(side));
    if (!key) return Fail("ipc key", key.error());
    auto channel = ipc::DialChannel(Context::Background(), lab.Socket(side), *key);
    if (!channel) return Fail("dial", channel.error());
    DaemonClient c;
    c.svc_ = v1::DaemonService::NewStub(*channel);
    c.diag_ = v1::DaemonDiagnosticsService::NewStub(*channel);
    c.voice_ = v1::DaemonVoiceService::NewStub(*channel);
    return c;
  }

  std::optional<v1::ListPeersResponse> ListPeers() {
    v1::ListPeersResponse r;
    if (!call(&v1::DaemonService::Stub::ListPeers, *svc_, v1::ListPeersRequest(), r)) return std::nullopt;
    return r;
  }
  bool GetStatus() {
    v1::GetStatusResponse r;
    return call(&v1::DaemonService::Stub::GetStatus, *svc_, v1::GetStatusRequest(), r);
  }
  // Reads nothing and takes no lock: the floor of a call at that moment.
  bool Ping() {
    v1::PingResponse r;
    return call(&v1::DaemonDiagnosticsService::Stub::Ping, *diag_, v1::PingRequest(), r);
  }
  // A command RPC of the daemon service (`rpc` with its request), waited
  // for up to `timeout`: its time in milliseconds, or the failure with the
  // daemon's text.
  template <typename Request, typename Response>
  Result<double> Command(grpc::Status (v1::DaemonService::Stub::*rpc)(grpc::ClientContext*, const Request&, Response*),
                         const Request& req, std::chrono::seconds timeout) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    Response r;
    const auto start = std::chrono::steady_clock::now();
    grpc::Status st = ((*svc_).*rpc)(&ctx, req, &r);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!st.ok()) return Fail(Error(st.error_message()));
    if (!r.result().ok()) return Fail(Error(r.result().error_message()));
    return took;
  }
  // The command RPCs of the other services: true when the daemon answered
  // ok.
  bool ForceDERP(const std::string& peerKey, const std::string& reason) {
    v1::ForceDERPRequest req;
    req.set_peer_public_key(peerKey);
    req.set_reason(reason);
    v1::ForceDERPResponse r;
    return call(&v1::DaemonDiagnosticsService::Stub::ForceDERP, *diag_, req, r) && r.result().ok();
  }
  bool VoiceJoin() {
    v1::VoiceJoinResponse r;
    return call(&v1::DaemonVoiceService::Stub::VoiceJoin, *voice_, v1::VoiceJoinRequest(), r) && r.result().ok();
  }
  bool VoiceLeave() {
    v1::VoiceLeaveResponse r;
    return call(&v1::DaemonVoiceService::Stub::VoiceLeave, *voice_, v1::VoiceLeaveRequest(), r) && r.result().ok();
  }

 private:
  template <typename Stub, typename Req, typename Resp>
  static bool call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Resp*), Stub& stub, const Req& req,
                   Resp& resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return (stub.*rpc)(&ctx, req, &resp).ok();
  }

  std::unique_ptr<v1::DaemonService::Stub> svc_;
  std::unique_ptr<v1::DaemonDiagnosticsService::Stub> diag_;
  std::unique_ptr<v1::DaemonVoiceService::Stub> voice_;
};

struct Spread {
  double p50 = -1, p99 = -1;
};
inline Spread SpreadOf(const std::vector<double>& v) { return {Quantile(v, 0.5), Quantile(v, 0.99)}; }

// Times `n` rounds of sequential calls, each round every call in turn, in
// microseconds per call; empty when one failed. In turns, so that each call
// meets the same moments of a loaded machine as the others.
inline std::vector<std::vector<double>> TimedInTurns(int n, const std::vector<std::function<bool()>>& calls) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> us(calls.size());
  for (int i = 0; i < n; i++) {
    for (size_t k = 0; k < calls.size(); k++) {
      auto start = Clock::now();
      if (!calls[k]()) return {};
      us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  return us;
}

}  // namespace holvane::bench
