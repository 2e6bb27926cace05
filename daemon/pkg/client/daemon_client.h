// The daemon client: one RPC channel over the IPC socket with the stubs of
// the three services, a wrapper per RPC that turns answers into status
// records and refusals into DaemonErrors (daemon_error.h), and the
// voice-network join.
//
// The channel sits on one authenticated connection and never dials again:
// once that connection breaks, every call fails with Unavailable, and the
// owner drops the client and dials a new one.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/daemon_error.h"
#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvane/v1/media.grpc.pb.h"
#include "ipc/status_records.h"

namespace holvane::client {

// The answer of RefreshSession.
struct Session {
  std::string AccessToken;
  std::string UserID;
  int64_t ExpiresAt = 0;  // as the daemon reported it
};

// The optional input-mode step of JoinVoiceNetwork.
struct VoiceInputPrefs {
  std::string Mode;  // an input-mode word
  double ThresholdDBFS = 0;
  uint32_t HangoverMS = 0;
};

// ForceDERP's reason when the caller gives none.
inline constexpr const char* kDefaultForceDERPReason = "diagnostic-force-derp";

extern const Error kErrNetworkIDRequired;  // "join-voice-network: network id required"

class Client {
 public:
  // Reads the IPC key (without it the daemon cannot be reached), probes the daemon with one authenticated connection
  // that is closed at once, then opens the channel's own connection: two connections, each through the handshake (at
  // most 5 s once the socket is open). Fails with the first step's error.
  static Result<std::shared_ptr<Client>> Dial(const std::string& socketPath);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the channel: calls still running fail with the RPC layer's
  // "Canceled" text, and every later call fails at once the same way.
  void Close();

  Result<ipc::DaemonStatus> Status();
  Result<std::vector<ipc::ConnectedPeer>> ListPeers();
  Result<void> Connect();
  Result<void> Disconnect();
  Result<void> EnterNetwork(const std::string& networkID);
  Result<void> LeaveNetwork();
  Result<ipc::LocalProfile> LocalProfile();
  Result<ipc::LocalProfile> EnrollLocalDevice(const std::string& accessToken, const std::string& userID,
                                              const std::string& deviceName);
  Result<Session> RefreshSession();
  Result<void> UnenrollLocalDevice();
  Result<void> ForceDERP(const std::string& peerKey, const std::string& reason);
  Result<void> Ping();
  Result<void> VoiceJoin();
  Result<void> VoiceLeave();
  Result<void> SetVoiceMute(bool muted);
  Result<void> SetVoiceDeafen(bool deafened);
  Result<ipc::VoiceStatus> VoiceStatus();
  Result<ipc::AudioDeviceList> ListAudioDevices();
  Result<void> SetAudioDevices(const std::string& captureID, const std::string& playbackID);
  // Only "voice_activity", "push_to_talk" and "open_mic" are sent; any other
  // word fails with "invalid voice input mode" and no call.
  Result<void> SetVoiceInputMode(const std::string& mode, double thresholdDBFS, uint32_t hangoverMS);
  Result<void> SetPushToTalk(bool pressed);

  // Brings the daemon into `networkID` and into voice, deciding from one
  // status and one voice status read at the start: leaves voice and another
  // network where needed, connects when the VPN is down, enters the network,
  // sets the input mode when `prefs` are given, joins voice. The first
  // failing step's error is the outcome.
  Result<void> JoinVoiceNetwork(const std::string& networkID, const std::optional<VoiceInputPrefs>& prefs);

 private:
  struct Stubs {
    std::shared_ptr<grpc::Channel> conn;
    std::unique_ptr<v1::DaemonService::Stub> svc;
    std::unique_ptr<v1::DaemonDiagnosticsService::Stub> diag;
    std::unique_ptr<v1::DaemonVoiceService::Stub> voice;
  };
  using Invoke = std::function<grpc::Status(Stubs&, grpc::ClientContext*)>;

  explicit Client(std::shared_ptr<grpc::Channel> conn);
  // Runs one call with no deadline, unless the client is closed.
  grpc::Status call(const Invoke& invoke);
  // A command: `rpc(stubs, context, response)` makes the call, and the
  // response's result decides through opErr.
  template <typename Response, typename Rpc>
  Result<void> command(const char* word, const Rpc& rpc);

  std::mutex mu_;
  std::shared_ptr<Stubs> stubs_;  // none once closed
  std::set<grpc::ClientContext*> running_;
};

}  // namespace holvane::client
