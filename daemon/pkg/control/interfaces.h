// How the rest of the daemon sees the control client: two small
// interfaces, so that the ICE manager and the daemon core can be tested
// against fakes. Client (client.h) implements both.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "control/records.h"

namespace holvane::control {

// Receives each signalling message on the channel's read task; the next
// message is read once it returns.
using SignalHandler = std::function<void(const SignalMessage&)>;

// The signalling side, as the ICE manager uses it.
class SignalClient {
 public:
  virtual ~SignalClient() = default;

  // Send an "offer", "answer" or "candidate" message to `peerKey`.
  virtual Result<void> InitiateHolePunch(const Context& ctx, const std::string& peerKey, const ICEOffer& offer) = 0;
  virtual Result<void> SendICEAnswer(const Context& ctx, const std::string& peerKey, const ICEOffer& answer) = 0;
  virtual Result<void> SendICECandidate(const Context& ctx, const std::string& peerKey,
                                        const std::vector<std::string>& candidates) = 0;
  // Installs the handler of received messages (none: they are dropped).
  virtual void SetSignalHandler(SignalHandler handler) = 0;
};

// Everything the daemon core calls.
class ControlClient : public SignalClient {
 public:
  virtual Result<DeviceTokenResponse> ExchangeDeviceToken(const Context& ctx, std::string_view deviceToken) = 0;
  virtual Result<PeerConfig> FetchConfig(const Context& ctx, std::string_view roomID) = 0;
  virtual Result<std::vector<std::string>> FetchSTUNServers(const Context& ctx) = 0;
  virtual Result<RegisterResponse> Register(const Context& ctx, const RegisterRequest& req) = 0;
  virtual Result<void> ReportConnectivity(const Context& ctx, const ConnectivityReport& report) = 0;
  // Keeps the signalling channel of one network open until `ctx` ends.
  virtual void Run(const Context& ctx, std::string_view roomID) = 0;
  virtual void SetAuthToken(std::string token) = 0;
};

}  // namespace holvane::control
