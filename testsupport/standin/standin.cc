/*
 * Starts the servers a Script asks for, in one process, and fills them with its users, networks,
 * lobbies and canned replies. Start runs the steps in dependency order: relays, control plane,
 * storage, service, updates, then replies; a later step uses the objects an earlier one left in
 * the members. Each server gets its options from serverOptions and its request logging from
 * logRequests, which writes to one shared EventLog. Ready then reports the addresses in use.
 */
#include "testsupport/standin/standin.h"

#include <algorithm>
#include <map>

#include "base/json_writer.h"
#include "derp/nodekey.h"
#include "testsupport/standin/log_masks.h"

namespace holvane::testsupport {

using nlohmann::ordered_json;

// On failure s goes out of scope and the destructor stops whatever had started, so a caller gets a
// full set of servers or an error. The order matters: startControl reads the relays' ports and
// URLs, startService needs the control plane and the storage pointer, and scriptReplies needs the
// HTTP servers.
Result<std::unique_ptr<StandIn>> StandIn::Start(const Script& script, EventLog* log) {
  std::unique_ptr<StandIn> s(new StandIn(script, log));
  try {
    if (auto r = s->startRelays(); !r) return Fail("relays", r.error());
    if (auto r = s->startControl(); !r) return Fail("control", r.error());
    if (auto r = s->startStorage(); !r) return Fail("storage", r.error());
    if (auto r = s->startService(); !r) return Fail("service", r.error());
    if (auto r = s->startUpdates(); !r) return Fail("updates", r.error());
    s->scriptReplies();
  } catch (const std::exception& e) {
    // The servers throw when they cannot listen (a port in use, an address
    // this host does not have).
    return Failf("listen on {}: {}", script.Address, e.what());
  }
  return s;
}

StandIn::~StandIn() {
  // Reverse of the start order: each object goes before the HttpServer it was built on, and the
  // service before the control plane and storage it was given.
  updates_.reset();
  updateServer_.reset();
  service_.reset();
  serviceServer_.reset();
  storage_.reset();
  storageServer_.reset();
  control_.reset();
  controlServer_.reset();
  relays_.clear();
}

ServerIdentity StandIn::identity() const {
  std::vector<std::string> hosts = kLoopbackHosts;
  for (const auto& h : script_.Hosts) hosts.push_back(h);
  // The listening address must be in the certificate for clients that connect by it; the search
  // avoids naming it twice.
  if (std::find(hosts.begin(), hosts.end(), script_.Address) == hosts.end()) hosts.push_back(script_.Address);
  return TestCA::Shared().Issue(hosts);
}

Result<HttpServer::Options> StandIn::serverOptions(int64_t port, bool tls) const {
  // Checked before the cast to 16 bits, where 65536 would wrap to 0 and ask for a free port.
  if (port < 0 || port > 65535) return Failf("port {} out of range", port);
  HttpServer::Options o;
  o.tls = tls;
  o.address = script_.Address;
  o.port = static_cast<uint16_t>(port);
  if (tls) o.identity = identity();
  return o;
}

void StandIn::logRequests(HttpServer& server, const std::string& name) {
  if (log_ == nullptr) return;
  // The callback keeps a copy of the log pointer and of the name, so the EventLog has to outlive
  // the servers.
  server.OnRequest([log = log_, name](const Request& req) {
    // Which token a request carried, in its query or as its bearer,
    // without the token.
    ordered_json fields = {{"event", "request"}, {"method", req.method}, {"target", MaskTarget(req.target)}};
    if (std::string auth = req.Header("Authorization"); auth.starts_with("Bearer ")) {
      // Skips the 7 characters of "Bearer ", so the digest equals that of the bare token, as in a
      // query.
      fields["bearer"] = TokenDigest(std::string_view(auth).substr(7));
    }
    // A request that declares a Content-Length of 0 is logged with its type and a body_bytes of 0.
    if (req.bodySize > 0 || req.HasHeader("Content-Length")) {
      fields["content_type"] = req.Header("Content-Type");
      fields["body_bytes"] = req.bodySize;
    }
    // A connectivity report is what a run looks for: its body goes along
    // (keys, numbers and reason texts, nothing secret).
    if (req.method == "POST" && req.path == "/api/peers/connectivity") {
      // With exceptions off, malformed JSON gives a discarded value, which is not an object, so
      // the report is just left out.
      auto body = ordered_json::parse(req.body, nullptr, false);
      if (body.is_object()) fields["report"] = std::move(body);
    }
    log->Write(name, fields);
  });
}

Result<void> StandIn::startRelays() {
  for (const auto& r : script_.Relays) {
    // relays_ thus holds only relays run here, in script order; startControl and Ready step
    // through it with an index of their own that must skip the same entries.
    if (r.External) continue;
    auto server = serverOptions(r.Port, r.TLS);
    if (!server) return Fail(server.error());
    DerpRelay::Options o;
    o.server = *server;
    relays_.push_back(std::make_unique<DerpRelay>(o));
    logRequests(*relays_.back()->Server(), "relay:" + r.Region);
  }
  return Ok();
}

Result<void> StandIn::startControl() {
  const ScriptControl& c = script_.Control;
  auto o = serverOptions(c.Port, c.TLS);
  if (!o) return Fail(o.error());
  controlServer_ = std::make_unique<HttpServer>(*o);
  logRequests(*controlServer_, "control");
  control_ = std::make_unique<ControlPlane>(*controlServer_);
  ControlPlane& cp = *control_;
  if (log_ != nullptr) {
    cp.OnSignalEvent([log = log_](const ControlPlane::SignalEvent& e) {
      ordered_json fields = {{"route", "signal"}};
      ordered_json event = e.ToJson();
      for (const auto& [key, value] : event.items()) fields[key] = value;
      // Set after the copy loop, so the digest replaces a "token" the event's own fields may have
      // brought.
      if (!e.token.empty()) fields["token"] = TokenDigest(e.token);
      log->Write("control", fields);
    });
    // The mail a magic link would be sent in, so that a person can follow it.
    cp.OnMagicLink([log = log_](const ControlPlane::MagicLink& m) {
      log->Write("control", {{"event", "mail"}, {"to", m.email}, {"link", m.link}});
    });
  }

  cp.SetAccessTokenTTL(std::chrono::seconds(c.AccessTokenTTLSecs));
  for (const auto& u : script_.Users) {
    cp.AddUser(u.ID, u.DisplayName.empty() ? u.ID : u.DisplayName, u.Tokens);
    if (!u.Email.empty()) cp.SetUserEmail(u.ID, u.Email);
  }
  for (const auto& d : script_.Devices) cp.AddDevice(d.User, d.PublicKey, d.Name, d.DeviceToken);
  for (const auto& n : script_.Networks) cp.AddNetwork(n.ID, n.Members);
  for (const auto& p : script_.PeerRoutes) {
    ControlPlane::PeerRoute route;
    if (!p.DERPURL.empty()) route.derpURL = p.DERPURL;
    if (!p.Endpoint.empty()) route.endpoint = p.Endpoint;
    if (!p.NextHopPublicKey.empty()) route.nextHopPublicKey = p.NextHopPublicKey;
    cp.SetPeerRoute(p.PublicKey, route);
  }

  std::vector<ControlPlane::Relay> listed;
  size_t served = 0;
  for (const auto& r : script_.Relays) {
    // A relay run here reports the port it really got, since the script may say 0. With relays
    // external, own, own, the first lists its scripted port and the others take relays_[0] and
    // relays_[1].
    int64_t port = r.External ? r.Port : relays_[served++]->Port();
    listed.push_back({r.Hostname.empty() ? script_.Address : r.Hostname, port, r.Region});
  }
  cp.SetRelays(listed);
  // With neither a scripted URL nor a relay run here, the default is empty.
  cp.SetDefaultDERPURL(!c.DefaultDERPURL.empty() ? c.DefaultDERPURL : relays_.empty() ? "" : relays_[0]->URL());

  std::vector<ControlPlane::STUNServer> stun;
  for (const auto& s : script_.STUN) stun.push_back({s.Host, s.Port, s.Region});
  cp.SetSTUNServers(stun);
  return Ok();
}

Result<void> StandIn::startStorage() {
  // With "r2" both storage pointers stay null, which startService passes on and Ready takes as the
  // sign to omit storage_url.
  if (script_.Storage.Location != "storage") return Ok();
  auto o = serverOptions(script_.Storage.Port, script_.Storage.TLS);
  if (!o) return Fail(o.error());
  storageServer_ = std::make_unique<HttpServer>(*o);
  logRequests(*storageServer_, "storage");
  storage_ = std::make_unique<FileStorage>(*storageServer_);
  return Ok();
}

Result<void> StandIn::startService() {
  auto o = serverOptions(script_.Service.Port, script_.Service.TLS);
  if (!o) return Fail(o.error());
  serviceServer_ = std::make_unique<HttpServer>(*o);
  logRequests(*serviceServer_, "service");
  service_ = std::make_unique<ServiceAPI>(*serviceServer_, *control_);
  service_->UseFileStorage(storage_.get());
  for (const auto& l : script_.Lobbies) {
    ServiceAPI::Lobby lobby = service_->AddLobby(l.Owner, l.Name);
    for (const auto& m : l.Members) service_->AddMember(lobby.id, m.User, m.Role);
    for (const auto& r : l.Rooms) {
      ServiceAPI::Room room = service_->AddRoom(lobby.id, r.Name, r.Type, r.VPNNamespace);
      // The files first: the messages attach them by name.
      std::map<std::string, std::string> fileIds;
      for (const auto& f : r.Files) {
        // If two files share a name, the later id wins in the map. Without content the file is
        // generated from size_bytes.
        fileIds[f.Name] =
            f.Content.empty()
                ? service_->AddGeneratedFile(room.id, f.User, f.Name, f.MimeType, static_cast<uint64_t>(f.SizeBytes)).id
                : service_->AddFileWithContent(room.id, f.User, f.Name, f.MimeType, f.Content).id;
      }
      for (const auto& m : r.Messages) {
        std::vector<std::string> attachments;
        // ParseScript has checked that each name is among the room's files, so at() finds it.
        for (const auto& name : m.Attachments) attachments.push_back(fileIds.at(name));
        service_->AddMessage(room.id, m.User, m.Content, 0, attachments);
      }
    }
  }
  return Ok();
}

Result<void> StandIn::startUpdates() {
  const ScriptUpdates& u = script_.Updates;
  // No root, no update server: updates_ stays null and Ready gives no update_url.
  if (u.Root.empty()) return Ok();
  auto o = serverOptions(u.Port, u.TLS);
  if (!o) return Fail(o.error());
  updateServer_ = std::make_unique<HttpServer>(*o);
  logRequests(*updateServer_, "updates");
  updates_ = std::make_unique<UpdateServer>(*updateServer_,
                                            UpdateServer::Options{.root = u.Root,
                                                                  .paceBytes = static_cast<size_t>(u.PaceBytes),
                                                                  .paceEvery = std::chrono::milliseconds(u.PaceMS)});
  return Ok();
}

void StandIn::scriptReplies() {
  for (const auto& r : script_.Replies) {
    HttpServer& server = r.Server == "control"   ? *controlServer_
                         : r.Server == "storage" ? *storageServer_
                         : r.Server == "updates" ? *updateServer_
                                                 : *serviceServer_;
    // A null body, the default, gives an empty reply rather than the text "null".
    std::string body = r.Body.is_string() ? r.Body.get<std::string>()
                       : r.Body.is_null() ? ""
                                          : EncodeJson(r.Body).value();
    Reply reply = Reply::Json(static_cast<int>(r.Status), std::move(body));
    reply.delay = std::chrono::milliseconds(r.DelayMS);
    if (r.Times == 0) {
      server.Script(r.Method, r.Path, reply);
    } else {
      // Queues one single-use reply per request: times 2 makes two.
      for (int64_t i = 0; i < r.Times; i++) server.ScriptOnce(r.Method, r.Path, reply);
    }
  }
}

ordered_json StandIn::Ready() const {
  ordered_json relays = ordered_json::array();
  // Counts only relays run here, matching relays_; external ones are not reported.
  size_t served = 0;
  for (const auto& r : script_.Relays) {
    if (r.External) continue;
    const auto& relay = relays_[served++];
    relays.push_back(
        {{"region", r.Region}, {"url", relay->URL()}, {"node_key", derp::NodeKeyText(relay->PublicKey())}});
  }
  ordered_json ready{{"control_url", controlServer_->URL()},
                     {"relays", relays},
                     {"ca_file", TestCA::Shared().CertFile()},
                     {"service_url", serviceServer_->URL()}};
  if (storageServer_) ready["storage_url"] = storageServer_->URL();
  if (updates_) ready["update_url"] = updates_->BaseURL();
  return ready;
}

}  // namespace holvane::testsupport
