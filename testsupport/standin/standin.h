// The outside servers of a script, running: what holvane-standin serves.
//
// Start brings the servers up in order, one method per kind of server
// (relays first, since the control plane lists them; the service API after
// the control plane, whose sign-ins it takes), then the scripted replies.
// A later kind (update server) is one more member and one more start step
// here, fed by its section of the script.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "testsupport/control_plane.h"
#include "testsupport/derp_relay.h"
#include "testsupport/file_storage.h"
#include "testsupport/http_server.h"
#include "testsupport/service_api.h"
#include "testsupport/standin/event_log.h"
#include "testsupport/standin/script.h"
#include "testsupport/update_server.h"

namespace holvane::testsupport {

class StandIn {
 public:
  // Starts every server of `script`; `log` (may be null) gets their events
  // and must outlive the stand-in.
  static Result<std::unique_ptr<StandIn>> Start(const Script& script, EventLog* log);
  ~StandIn();  // stops them, the service API and the control plane first
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Where each server is, and the certificate authority to trust:
  //   {"control_url": "https://127.0.0.1:4431",
  //    "relays": [{"region": "lab", "url": "https://.../derp", "node_key": "nodekey:..."}],
  //    "ca_file": "/tmp/.../ca.pem", "service_url": "https://127.0.0.1:4432",
  //    "storage_url": "https://127.0.0.1:4433",  (without a storage: no "storage_url")
  //    "update_url": "https://127.0.0.1:4434/downloads"}  (with an update server)
  nlohmann::ordered_json Ready() const;

  ControlPlane& Control() { return *control_; }
  // The relays it runs, in the script's order (external ones left out).
  DerpRelay& Relay(size_t i) { return *relays_.at(i); }
  ServiceAPI& Service() { return *service_; }
  FileStorage* Storage() { return storage_.get(); }  // null with location "r2"

 private:
  StandIn(const Script& script, EventLog* log) : script_(script), log_(log) {}
  Result<void> startRelays();
  Result<void> startControl();
  Result<void> startStorage();
  Result<void> startService();
  Result<void> startUpdates();
  void scriptReplies();
  // The certificate of a server on the script's address.
  ServerIdentity identity() const;
  // A server on the script's address: `port` (0: a free one) checked, and
  // with TLS the certificate above.
  Result<HttpServer::Options> serverOptions(int64_t port, bool tls) const;
  // Logs each request `server` reads under `name`: method, target (its
  // credentials masked), which bearer it carried, and the type and size of
  // its body.
  void logRequests(HttpServer& server, const std::string& name);

  Script script_;
  EventLog* log_;
  std::vector<std::unique_ptr<DerpRelay>> relays_;
  std::unique_ptr<HttpServer> controlServer_;
  std::unique_ptr<ControlPlane> control_;
  std::unique_ptr<HttpServer> storageServer_;
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<HttpServer> serviceServer_;
  std::unique_ptr<ServiceAPI> service_;
  std::unique_ptr<HttpServer> updateServer_;
  std::unique_ptr<UpdateServer> updates_;
};

}  // namespace holvane::testsupport
