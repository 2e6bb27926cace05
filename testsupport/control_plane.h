// The stand-in control plane: the routes of the control plane's HTTP API,
// installed on an HttpServer, with the state they share.
//
//   POST /api/devices/enroll   enrols a device for a known user access token
//
// Tests change any answer with the server's Script/ScriptOnce and read what
// was sent with its Requests().
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/http_server.h"

namespace holvane::testsupport {

class ControlPlane {
 public:
  // An enrolled device as the stand-in keeps it.
  struct Device {
    std::string id;
    std::string name;
    std::string publicKey;
    std::string deviceToken;
    std::string userToken;  // the access token that enrolled it
    int64_t createdAt = 0;
  };

  // The access token the stand-in accepts unless a test adds others.
  static constexpr const char* kUserToken = "user-access-token";

  // Installs the routes on `server`, which must outlive this object.
  explicit ControlPlane(HttpServer& server);
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  HttpServer& Server() { return server_; }
  std::string URL() const { return server_.URL(); }

  // Another access token that the stand-in takes as a signed-in user.
  void AddUserToken(std::string token);

  std::vector<Device> Devices() const;

 private:
  Reply enroll(const Request& req);
  bool knownUser(const Request& req, std::string& token) const;

  HttpServer& server_;
  mutable std::mutex mu_;
  std::vector<std::string> userTokens_;
  std::vector<Device> devices_;
};

}  // namespace holvane::testsupport
