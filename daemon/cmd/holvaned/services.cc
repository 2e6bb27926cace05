// The RPC adapters: each RPC becomes a command word with text parameters
// for the dispatcher, and the dispatcher's answer becomes the protocol's
// reply. Command RPCs carry a failure inside their OperationResult and
// always succeed as RPCs; query RPCs fail with Internal and the
// dispatcher's text (or a fixed one when it has none). RefreshSession and
// UnenrollDevice call the daemon core directly.
#include "holvaned/services.h"

#include <charconv>
#include <functional>

#include "holvaned/constants.h"
#include "holvaned/rpc_context.h"
#include "ipc/convert.h"
#include "media/constants.h"
#include "pb/holvanev1/services.h"

namespace holvane::daemon {

namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
using ipc::IPCResponse;
using Params = std::map<std::string, std::string>;

// Keeps a failure that came without text from reaching the client as an empty message.
std::string orMsg(const std::string& msg, const char* fallback) { return msg.empty() ? fallback : msg; }

std::string boolParam(bool on) { return on ? "true" : "false"; }

// The threshold as the shortest decimal that reads back as the same
// double, never with an exponent ("-45", "-42.5"); 0 is the default.
std::string thresholdParam(double dbfs) {
  // A caller therefore cannot ask for a threshold of exactly 0; it gets kDefaultVADThreshold, and
  // so does -0.0, which compares equal to 0.
  if (dbfs == 0) dbfs = media::kDefaultVADThreshold;
  // The longest fixed form of a double (a subnormal) has some 330 digits.
  char buf[512];
  // to_chars ignores the locale, so the decimal mark is always a point, and it writes no
  // terminating zero, so the string must be built from the range up to `end`. If the buffer were
  // too small, `ec` would be set and the parameter would be empty text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, dbfs, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

std::string hangoverParam(uint32_t ms) {
  // As with the threshold, 0 selects the default, here turned into whole milliseconds; 250 passes
  // through as "250".
  if (ms == 0)
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(media::kDefaultVADHangover).count());
  return std::to_string(ms);
}

// Copies the flag and the text as they stand and leaves out the response's data, so a caller that
// needs the data must keep the IPCResponse.
v1::OperationResult resultOf(const IPCResponse& r) {
  v1::OperationResult out;
  out.set_ok(r.OK);
  out.set_error_message(r.Error);
  return out;
}

// What the three adapters share: the record, and the context of each call.
class adapter {
 public:
  // Only references are kept, so the record and the contexts must both outlive the adapter.
  adapter(Daemon& d, RPCContexts& calls) : d_(d), calls_(calls) {}

 protected:
  // The common path of the RPCs that go through the dispatcher. The scope lasts until the answer
  // has been built, so a cancelled call or a passed deadline ends the context while HandleIPC
  // runs. Once this returns the context is cancelled, so nothing that has to go on after the RPC
  // may depend on it.
  IPCResponse run(ServerContext* sc, const char* word, Params params = {}) {
    RPCContexts::Scope call(calls_, sc);
    return d_.HandleIPC(call.ctx(), ipc::IPCRequest{word, std::move(params)});
  }

  // For commands whose answer is just success or an error text; any data in the response is
  // dropped.
  v1::OperationResult op(ServerContext* sc, const char* word, Params params = {}) {
    return resultOf(run(sc, word, std::move(params)));
  }

  // A query: succeeds only with data of the expected record.
  template <typename Record>
  Status query(ServerContext* sc, const char* word, const char* fallback, const std::function<void(Record&)>& fill) {
    IPCResponse r = run(sc, word);
    // get_if gives null when the variant holds another type. An OK answer with the wrong record is
    // therefore reported as INTERNAL too, with the fallback text if the answer has none, and
    // `fill` never sees it.
    auto* data = std::get_if<Record>(&r.Data);
    if (!r.OK || data == nullptr) return Status(StatusCode::INTERNAL, orMsg(r.Error, fallback));
    // `fill` runs before this returns, which is why the handlers' lambdas can capture `resp` by
    // reference and convert from a local response.
    fill(*data);
    return Status::OK;
  }

  Daemon& d_;
  RPCContexts& calls_;
};

// The adapter is a private base, so its helpers serve the handlers without becoming part of the
// service's interface. The inherited constructor takes the record and the shared contexts.
class daemonService : public v1::UnimplementedDaemonServiceServer, adapter {
 public:
  using adapter::adapter;

  Status GetStatus(ServerContext* sc, const v1::GetStatusRequest*, v1::GetStatusResponse* resp) override {
    // The template argument must name the type the dispatcher stores for this word; any other type
    // makes the query fail even when the answer is OK.
    return query<ipc::DaemonStatus>(sc, "status", "status unavailable",
                                    [&](ipc::DaemonStatus& s) { *resp->mutable_status() = ipc::StatusToProto(s); });
  }

  Status ListPeers(ServerContext* sc, const v1::ListPeersRequest*, v1::ListPeersResponse* resp) override {
    return query<std::vector<ipc::ConnectedPeer>>(
        sc, "list_peers", "peers unavailable",
        [&](std::vector<ipc::ConnectedPeer>& peers) { *resp->mutable_peers() = ipc::PeersToProto(peers); });
  }

  Status Connect(ServerContext* sc, const v1::ConnectRequest*, v1::ConnectResponse* resp) override {
    *resp->mutable_result() = op(sc, "connect");
    return Status::OK;
  }

  Status Disconnect(ServerContext* sc, const v1::DisconnectRequest*, v1::DisconnectResponse* resp) override {
    *resp->mutable_result() = op(sc, "disconnect");
    return Status::OK;
  }

  Status EnterNetwork(ServerContext* sc, const v1::EnterNetworkRequest* req, v1::EnterNetworkResponse* resp) override {
    *resp->mutable_result() = op(sc, "enter_network", {{"network_id", req->network_id()}});
    return Status::OK;
  }

  Status LeaveNetwork(ServerContext* sc, const v1::LeaveNetworkRequest*, v1::LeaveNetworkResponse* resp) override {
    *resp->mutable_result() = op(sc, "leave_network");
    return Status::OK;
  }

  Status GetLocalProfile(ServerContext* sc, const v1::GetLocalProfileRequest*,
                         v1::GetLocalProfileResponse* resp) override {
    return query<ipc::LocalProfile>(sc, "local_profile", "local profile unavailable", [&](ipc::LocalProfile& p) {
      *resp->mutable_profile() = ipc::LocalProfileToProto(p);
    });
  }

  // Always answers a profile: the enrolled one, or an empty one.
  Status EnrollDevice(ServerContext* sc, const v1::EnrollDeviceRequest* req, v1::EnrollDeviceResponse* resp) override {
    // Uses run rather than op because both the outcome and the data of the one response are
    // needed.
    IPCResponse r =
        run(sc, "enroll_device",
            {{"access_token", req->access_token()}, {"user_id", req->user_id()}, {"device_name", req->device_name()}});
    *resp->mutable_result() = resultOf(r);
    // The data's type alone decides whether a profile is copied, without a look at r.OK, so a
    // client must read the result to learn whether enrolment succeeded.
    auto* profile = std::get_if<ipc::LocalProfile>(&r.Data);
    *resp->mutable_profile() = profile != nullptr ? ipc::LocalProfileToProto(*profile) : v1::LocalProfile();
    return Status::OK;
  }

  Status RefreshSession(ServerContext* sc, const v1::RefreshSessionRequest*,
                        v1::RefreshSessionResponse* resp) override {
    // This RPC does not go through run, so it opens its own scope; the scope has to stay alive
    // until the refresh has returned.
    RPCContexts::Scope call(calls_, sc);
    auto session = d_.refreshLocalSession(call.ctx());
    // Whatever the error, the status is UNAUTHENTICATED, unlike the INTERNAL of the queries, and
    // no field of the response has been filled yet.
    if (!session) return Status(StatusCode::UNAUTHENTICATED, session.error().Text());
    resp->set_access_token(session->Token);
    resp->set_user_id(session->UserID);
    resp->set_expires_at(session->ExpiresAt);
    return Status::OK;
  }

  // No scope is opened, because unenrollLocalDevice takes no context: a client that cancels or
  // runs into its deadline does not end the work through one.
  Status UnenrollDevice(ServerContext*, const v1::UnenrollDeviceRequest*, v1::UnenrollDeviceResponse* resp) override {
    auto done = d_.unenrollLocalDevice();
    resp->mutable_result()->set_ok(done.has_value());
    // error() may be read only when there is no value, hence the check; on success the message
    // stays empty.
    if (!done) resp->mutable_result()->set_error_message(done.error().Text());
    return Status::OK;
  }
};

class diagnosticsService : public v1::UnimplementedDaemonDiagnosticsServiceServer, adapter {
 public:
  using adapter::adapter;

  Status Ping(ServerContext* sc, const v1::PingRequest*, v1::PingResponse*) override {
    // Looks at the flag alone. The query helper would not fit, since it also demands a record of a
    // given type.
    IPCResponse r = run(sc, "ping");
    return r.OK ? Status::OK : Status(StatusCode::INTERNAL, orMsg(r.Error, "ping failed"));
  }

  // The request's peer_public_key travels under the shorter parameter name "public_key"; a rename
  // on one side alone would lose the value.
  Status ForceDERP(ServerContext* sc, const v1::ForceDERPRequest* req, v1::ForceDERPResponse* resp) override {
    *resp->mutable_result() = op(sc, "force_derp", {{"public_key", req->peer_public_key()}, {"reason", req->reason()}});
    return Status::OK;
  }
};

class voiceService : public v1::UnimplementedDaemonVoiceServiceServer, adapter {
 public:
  using adapter::adapter;

  Status VoiceJoin(ServerContext* sc, const v1::VoiceJoinRequest*, v1::VoiceJoinResponse* resp) override {
    *resp->mutable_result() = op(sc, "voice_join");
    return Status::OK;
  }

  Status VoiceLeave(ServerContext* sc, const v1::VoiceLeaveRequest*, v1::VoiceLeaveResponse* resp) override {
    *resp->mutable_result() = op(sc, "voice_leave");
    return Status::OK;
  }

  // Sends the wanted state, not a toggle: muted = true becomes on = "true". SetDeafen uses the
  // same parameter name under its own command word.
  Status SetMute(ServerContext* sc, const v1::SetMuteRequest* req, v1::SetMuteResponse* resp) override {
    *resp->mutable_result() = op(sc, "voice_mute", {{"on", boolParam(req->muted())}});
    return Status::OK;
  }

  Status SetDeafen(ServerContext* sc, const v1::SetDeafenRequest* req, v1::SetDeafenResponse* resp) override {
    *resp->mutable_result() = op(sc, "voice_deafen", {{"on", boolParam(req->deafened())}});
    return Status::OK;
  }

  Status GetVoiceStatus(ServerContext* sc, const v1::GetVoiceStatusRequest*,
                        v1::GetVoiceStatusResponse* resp) override {
    return query<ipc::VoiceStatus>(sc, "voice_status", "voice status unavailable",
                                   [&](ipc::VoiceStatus& s) { *resp->mutable_status() = ipc::VoiceStatusToProto(s); });
  }

  // Reports a failure inside its result, never as an RPC error.
  Status ListAudioDevices(ServerContext* sc, const v1::ListAudioDevicesRequest*,
                          v1::ListAudioDevicesResponse* resp) override {
    IPCResponse r = run(sc, "voice_list_devices");
    auto* list = std::get_if<ipc::AudioDeviceList>(&r.Data);
    // The same test as in query, written out here because query would turn the failure into an
    // INTERNAL status. The early return leaves both device lists unset.
    if (!r.OK || list == nullptr) {
      resp->mutable_result()->set_ok(false);
      resp->mutable_result()->set_error_message(orMsg(r.Error, "audio devices unavailable"));
      return Status::OK;
    }
    resp->mutable_result()->set_ok(true);
    *resp->mutable_capture() = ipc::AudioDevicesToProto(list->Capture);
    *resp->mutable_playback() = ipc::AudioDevicesToProto(list->Playback);
    return Status::OK;
  }

  // Both ids are sent in every call, as received, so an empty one still reaches the dispatcher as
  // an empty parameter.
  Status SetAudioDevices(ServerContext* sc, const v1::SetAudioDevicesRequest* req,
                         v1::SetAudioDevicesResponse* resp) override {
    *resp->mutable_result() =
        op(sc, "voice_set_devices", {{"capture_id", req->capture_id()}, {"playback_id", req->playback_id()}});
    return Status::OK;
  }

  // All three parameters are sent whatever the mode. A request with threshold -42.5 and hangover 0
  // gives "-42.5" and the default hangover, so the dispatcher sees a number in place of each 0.
  Status SetVoiceInputMode(ServerContext* sc, const v1::SetVoiceInputModeRequest* req,
                           v1::SetVoiceInputModeResponse* resp) override {
    *resp->mutable_result() = op(sc, "voice_input_mode",
                                 {{"mode", ipc::VoiceInputModeFromProto(req->mode())},
                                  {"threshold_dbfs", thresholdParam(req->vad_threshold_dbfs())},
                                  {"hangover_ms", hangoverParam(req->vad_hangover_ms())}});
    return Status::OK;
  }

  Status SetPushToTalk(ServerContext* sc, const v1::SetPushToTalkRequest* req,
                       v1::SetPushToTalkResponse* resp) override {
    *resp->mutable_result() = op(sc, "voice_push_to_talk", {{"pressed", boolParam(req->pressed())}});
    return Status::OK;
  }
};

// Owns everything the registered handlers use: one set of call contexts, and so one watch task,
// shared by the three services.
class servedServices : public Services {
 public:
  explicit servedServices(Daemon& d) : daemon(d, calls), diagnostics(d, calls), voice(d, calls) {}

  // Must stay declared before the services. Members are built in this order and destroyed in
  // reverse, so the contexts exist before an adapter takes a reference to them and go away only
  // after the last adapter.
  RPCContexts calls{kRPCCancelPoll};
  daemonService daemon;
  diagnosticsService diagnostics;
  voiceService voice;
};

}  // namespace

// The builder is given plain pointers into the returned object, so the caller must keep that
// object, and the record `d`, alive for as long as the server runs. Holding it on the heap keeps
// those addresses valid when the pointer is moved to its owner.
std::unique_ptr<Services> registerGRPCServices(grpc::ServerBuilder& builder, Daemon& d) {
  auto s = std::make_unique<servedServices>(d);
  v1::RegisterDaemonServiceServer(builder, &s->daemon);
  v1::RegisterDaemonDiagnosticsServiceServer(builder, &s->diagnostics);
  v1::RegisterDaemonVoiceServiceServer(builder, &s->voice);
  return s;
}

}  // namespace holvane::daemon
