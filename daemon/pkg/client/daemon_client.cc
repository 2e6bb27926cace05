/*
 * Calls the daemon over its IPC socket and turns each gRPC answer into a value or an error that
 * names the operation. Dial loads the key, tries a connection and makes the channel that the three
 * service stubs share. Every RPC runs through call(), which keeps the stubs alive and lists its
 * context in running_ under mu_, so that Close can cancel it from another thread. RPCs that answer
 * with a bare result go through command(), the others read their response themselves.
 * JoinVoiceNetwork chains these single calls, and their order matters.
 */
#include "client/daemon_client.h"

#include "ipc/convert.h"
#include "ipc/dialer.h"
#include "ipc/grpc_conn.h"
#include "ipc/key.h"
#include "ipc/paths.h"

namespace holvane::client {

const Error kErrNetworkIDRequired = Error::Named("join-voice-network: network id required");

namespace {

// The status of a call made on (or cut short by) a closed client.
const grpc::Status kClosing(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");

// Where the bridge finds the daemon's IPC key: the same default file the
// daemon uses.
Result<ipc::IPCKey> loadHMACKey() { return ipc::LoadKey(ipc::DefaultKeyPath()); }

}  // namespace

Result<std::shared_ptr<Client>> Client::Dial(const std::string& socketPath) {
  auto key = loadHMACKey();
  if (!key) return Fail(key.error());
  // This connection is made only for its outcome: if it fails, Dial fails with that error and no
  // Client exists. It is closed at once, and the calls run over the channel made after it.
  auto probe = ipc::DialAuthenticated(Context::Background(), socketPath, *key);
  if (!probe) return Fail(probe.error());
  probe->Close();
  auto conn = ipc::DialChannel(Context::Background(), socketPath, *key);
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<Client>(new Client(std::move(*conn)));
}

Client::Client(std::shared_ptr<grpc::Channel> conn) : stubs_(std::make_shared<Stubs>()) {
  stubs_->svc = v1::DaemonService::NewStub(conn);
  stubs_->diag = v1::DaemonDiagnosticsService::NewStub(conn);
  stubs_->voice = v1::DaemonVoiceService::NewStub(conn);
  // Moved only now, since the three NewStub calls above still need it.
  stubs_->conn = std::move(conn);
}

// Close cancels running calls but does not wait for them, and call() locks mu_ again after its
// RPC. The Client must therefore outlive every call made on it.
Client::~Client() { Close(); }

// Later calls return kClosing. A second Close finds the stubs gone already, so the destructor may
// follow an explicit Close.
void Client::Close() {
  std::lock_guard lk(mu_);
  // The channel and its connection go with the last call that still holds
  // the stubs.
  stubs_.reset();
  // The pointers are valid under the lock, because call() removes its context under the same mutex
  // before that context leaves the stack.
  for (grpc::ClientContext* ctx : running_) ctx->TryCancel();
}

grpc::Status Client::call(const Invoke& invoke) {
  // The stubs outlive the call's context, which holds a reference of their
  // channel: the channel's last reference then always goes with the stubs,
  // in our code, never inside gRPC's (where ThreadSanitizer sees neither
  // the count's change nor whom it orders after).
  std::shared_ptr<Stubs> stubs;
  grpc::ClientContext ctx;
  {
    // The test and the insertion share one lock, which leaves no gap for Close: it comes either
    // before, and the call is refused, or after, and finds the context to cancel.
    std::lock_guard lk(mu_);
    if (!stubs_) return kClosing;
    stubs = stubs_;
    running_.insert(&ctx);
  }
  // The RPC runs without the lock, so calls can overlap and a slow one does not hold up Close.
  grpc::Status status = invoke(*stubs, &ctx);
  std::lock_guard lk(mu_);
  running_.erase(&ctx);
  // Only a cancellation after Close is reported as closing. With the stubs still in place a
  // CANCELLED status came from elsewhere and is passed on unchanged.
  if (!stubs_ && status.error_code() == grpc::StatusCode::CANCELLED) return kClosing;
  return status;
}

// Runs an RPC whose response carries a result message, and lets opErr make one outcome of the
// call's status and that result. A response without a result is passed as null, so opErr can tell
// it from an empty one. `word` names the operation in the error.
template <typename Response, typename Rpc>
Result<void> Client::command(const char* word, const Rpc& rpc) {
  Response resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return rpc(s, c, &resp); });
  return opErr(word, resp.has_result() ? &resp.result() : nullptr, st);
}

Result<ipc::DaemonStatus> Client::Status() {
  v1::GetStatusResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.svc->GetStatus(c, {}, &resp); });
  if (!st.ok()) return Fail(rpcErr("status", st));
  // has_status() is asked first because protobuf would otherwise return a default message, and a
  // missing status would look like one with empty fields.
  return ipc::StatusFromProto(resp.has_status() ? &resp.status() : nullptr);
}

Result<std::vector<ipc::ConnectedPeer>> Client::ListPeers() {
  v1::ListPeersResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.svc->ListPeers(c, {}, &resp); });
  if (!st.ok()) return Fail(rpcErr("peers", st));
  return ipc::PeersFromProto(resp.peers());
}

Result<void> Client::Connect() {
  return command<v1::ConnectResponse>("connect", [](Stubs& s, auto* c, auto* r) { return s.svc->Connect(c, {}, r); });
}

Result<void> Client::Disconnect() {
  return command<v1::DisconnectResponse>("disconnect",
                                         [](Stubs& s, auto* c, auto* r) { return s.svc->Disconnect(c, {}, r); });
}

Result<void> Client::EnterNetwork(const std::string& networkID) {
  v1::EnterNetworkRequest req;
  req.set_network_id(networkID);
  // The lambda may capture `req` by reference, as the RPC is finished when command() returns.
  return command<v1::EnterNetworkResponse>("enter-network",
                                           [&](Stubs& s, auto* c, auto* r) { return s.svc->EnterNetwork(c, req, r); });
}

Result<void> Client::LeaveNetwork() {
  return command<v1::LeaveNetworkResponse>("leave-network",
                                           [](Stubs& s, auto* c, auto* r) { return s.svc->LeaveNetwork(c, {}, r); });
}

Result<ipc::LocalProfile> Client::LocalProfile() {
  v1::GetLocalProfileResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.svc->GetLocalProfile(c, {}, &resp); });
  if (!st.ok()) return Fail(rpcErr("local-profile", st));
  return ipc::LocalProfileFromProto(resp.has_profile() ? &resp.profile() : nullptr);
}

Result<ipc::LocalProfile> Client::EnrollLocalDevice(const std::string& accessToken, const std::string& userID,
                                                    const std::string& deviceName) {
  v1::EnrollDeviceRequest req;
  req.set_access_token(accessToken);
  req.set_user_id(userID);
  req.set_device_name(deviceName);
  v1::EnrollDeviceResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.svc->EnrollDevice(c, req, &resp); });
  // The profile is read only once both the call and the daemon's own result are good; either
  // failure ends here.
  if (auto ok = opErr("enroll-device", resp.has_result() ? &resp.result() : nullptr, st); !ok) return Fail(ok.error());
  return ipc::LocalProfileFromProto(resp.has_profile() ? &resp.profile() : nullptr);
}

Result<Session> Client::RefreshSession() {
  v1::RefreshSessionResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.svc->RefreshSession(c, {}, &resp); });
  if (!st.ok()) return Fail(rpcErr("refresh-session", st));
  // An OK status alone is not enough: without a token or a user id there is no usable session. The
  // expiry is not checked here and goes to the caller as received.
  if (resp.access_token().empty() || resp.user_id().empty()) {
    return Fail(NewDaemonError("refresh-session", "daemon returned an invalid session"));
  }
  return Session{resp.access_token(), resp.user_id(), resp.expires_at()};
}

Result<void> Client::UnenrollLocalDevice() {
  return command<v1::UnenrollDeviceResponse>(
      "unenroll-device", [](Stubs& s, auto* c, auto* r) { return s.svc->UnenrollDevice(c, {}, r); });
}

Result<void> Client::ForceDERP(const std::string& peerKey, const std::string& reason) {
  v1::ForceDERPRequest req;
  req.set_peer_public_key(peerKey);
  // An empty reason stands for the default one, so callers need not know its text.
  req.set_reason(reason.empty() ? kDefaultForceDERPReason : reason);
  return command<v1::ForceDERPResponse>("force-derp",
                                        [&](Stubs& s, auto* c, auto* r) { return s.diag->ForceDERP(c, req, r); });
}

Result<void> Client::Ping() {
  v1::PingResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.diag->Ping(c, {}, &resp); });
  // Only the call's status counts; nothing in the response is looked at.
  if (!st.ok()) return Fail(rpcErr("ping", st));
  return Ok();
}

Result<void> Client::VoiceJoin() {
  return command<v1::VoiceJoinResponse>("voice-join",
                                        [](Stubs& s, auto* c, auto* r) { return s.voice->VoiceJoin(c, {}, r); });
}

Result<void> Client::VoiceLeave() {
  return command<v1::VoiceLeaveResponse>("voice-leave",
                                         [](Stubs& s, auto* c, auto* r) { return s.voice->VoiceLeave(c, {}, r); });
}

Result<void> Client::SetVoiceMute(bool muted) {
  v1::SetMuteRequest req;
  req.set_muted(muted);
  return command<v1::SetMuteResponse>("voice-mute",
                                      [&](Stubs& s, auto* c, auto* r) { return s.voice->SetMute(c, req, r); });
}

Result<void> Client::SetVoiceDeafen(bool deafened) {
  v1::SetDeafenRequest req;
  req.set_deafened(deafened);
  return command<v1::SetDeafenResponse>("voice-deafen",
                                        [&](Stubs& s, auto* c, auto* r) { return s.voice->SetDeafen(c, req, r); });
}

Result<ipc::VoiceStatus> Client::VoiceStatus() {
  v1::GetVoiceStatusResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.voice->GetVoiceStatus(c, {}, &resp); });
  if (!st.ok()) return Fail(rpcErr("voice-status", st));
  return ipc::VoiceStatusFromProto(resp.has_status() ? &resp.status() : nullptr);
}

Result<ipc::AudioDeviceList> Client::ListAudioDevices() {
  v1::ListAudioDevicesResponse resp;
  auto st = call([&](Stubs& s, grpc::ClientContext* c) { return s.voice->ListAudioDevices(c, {}, &resp); });
  if (!st.ok()) return Fail(rpcErr("voice-devices", st));
  // A missing result counts as a failure too. result() then yields protobuf's default message, so
  // the error text is empty but reading it is valid.
  if (!resp.has_result() || !resp.result().ok()) {
    return Fail(NewDaemonError("voice-devices", resp.result().error_message()));
  }
  return ipc::AudioDeviceList{ipc::AudioDevicesFromProto(resp.capture()), ipc::AudioDevicesFromProto(resp.playback())};
}

Result<void> Client::SetAudioDevices(const std::string& captureID, const std::string& playbackID) {
  v1::SetAudioDevicesRequest req;
  req.set_capture_id(captureID);
  req.set_playback_id(playbackID);
  return command<v1::SetAudioDevicesResponse>(
      "voice-set-devices", [&](Stubs& s, auto* c, auto* r) { return s.voice->SetAudioDevices(c, req, r); });
}

Result<void> Client::SetVoiceInputMode(const std::string& mode, double thresholdDBFS, uint32_t hangoverMS) {
  // An unknown mode is refused before any RPC is made, so the conversion below sees only these
  // three names. The threshold and the hangover are sent as given.
  if (mode != ipc::kInputModeVoiceActivity && mode != ipc::kInputModePushToTalk && mode != ipc::kInputModeOpenMic) {
    return Fail(NewDaemonError("voice-input-mode", "invalid voice input mode"));
  }
  v1::SetVoiceInputModeRequest req;
  req.set_mode(ipc::VoiceInputModeToProto(mode));
  req.set_vad_threshold_dbfs(thresholdDBFS);
  req.set_vad_hangover_ms(hangoverMS);
  return command<v1::SetVoiceInputModeResponse>(
      "voice-input-mode", [&](Stubs& s, auto* c, auto* r) { return s.voice->SetVoiceInputMode(c, req, r); });
}

Result<void> Client::SetPushToTalk(bool pressed) {
  v1::SetPushToTalkRequest req;
  req.set_pressed(pressed);
  return command<v1::SetPushToTalkResponse>(
      "voice-push-to-talk", [&](Stubs& s, auto* c, auto* r) { return s.voice->SetPushToTalk(c, req, r); });
}

// Brings the daemon from the state it reports to voice in `networkID`, skipping steps that are not
// needed. The state is read once at the start and not again between steps. Nothing is rolled back:
// a failed step returns its error and leaves the earlier ones in effect, and another attempt
// begins with a fresh look at the state.
Result<void> Client::JoinVoiceNetwork(const std::string& networkID, const std::optional<VoiceInputPrefs>& prefs) {
  if (networkID.empty()) return Fail(kErrNetworkIDRequired);
  auto status = Status();
  if (!status) return Fail(status.error());
  auto voice = VoiceStatus();
  if (!voice) return Fail(voice.error());
  bool sameNetwork = status->NetworkID == networkID;
  // Nothing is left to do here, and `prefs` are not sent on this path.
  if (voice->Joined && sameNetwork) return Ok();
  // Voice is left before its network. With voice joined in "a" and "b" wanted, the calls are
  // VoiceLeave, LeaveNetwork, Connect if the VPN is down, EnterNetwork("b"), then VoiceJoin.
  if (voice->Joined) {
    if (auto r = VoiceLeave(); !r) return r;
  }
  // An empty NetworkID means there is no network to leave; the wanted one is not left either.
  if (!status->NetworkID.empty() && !sameNetwork) {
    if (auto r = LeaveNetwork(); !r) return r;
  }
  if (!status->VPNActive) {
    if (auto r = Connect(); !r) return r;
  }
  // This also runs when the daemon is already in the network but voice is not joined; only the
  // leaving steps are skipped then.
  if (auto r = EnterNetwork(networkID); !r) return r;
  // The input mode is set before voice is joined, so the join starts with it, and a refused mode
  // stops the join. Without `prefs` no mode is sent.
  if (prefs) {
    if (auto r = SetVoiceInputMode(prefs->Mode, prefs->ThresholdDBFS, prefs->HangoverMS); !r) return r;
  }
  return VoiceJoin();
}

}  // namespace holvane::client
