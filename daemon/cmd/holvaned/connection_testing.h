// The in-process fixture of the connection tests: a daemon signed in at
// the stand-in control plane, with a fake tunnel that the test keeps, and
// devices of other users registered beside it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/client.h"
#include "holvaned/testing.h"
#include "ipc/command.h"
#include "tun/fake_interface.h"

namespace holvane::daemon::testing {

// A device of another user, registered at the stand-in.
struct OtherDevice {
  std::string key;
  std::string ip4;
};

class ConnectionTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    env_.Set("HOLVANE_DAEMON_JWT", testsupport::ControlPlane::kUserToken);
    d_.disableICE = true;
    d_.newTun = [this](const std::string& name,
                       const std::vector<IpPrefix>& addrs) -> Result<std::unique_ptr<tun::Interface>> {
      tunNames_.push_back(name);
      tunAddrs_ = addrs;
      if (tunErr_) return Fail(*tunErr_);
      tun_ = std::make_shared<tun::FakeInterface>(name);
      if (upErr_) tun_->FailUp(upErr_);
      if (configureErr_) tun_->FailConfigure(configureErr_);
      return tun::ShareFake(tun_);
    };
  }

  ipc::IPCResponse run(const std::string& cmd, std::map<std::string, std::string> params = {}) {
    ipc::IPCRequest req;
    req.Cmd = cmd;
    req.Params = std::move(params);
    return d_.HandleIPC(Context::Background(), req);
  }

  // A device of `user` (made when new) registered with its own key and
  // the relay node key given, if any.
  OtherDevice addDevice(const std::string& user, const std::string& derpNodeKey = "") {
    std::string token = "token-of-" + user;
    control_.AddUser(user, user, {token});
    std::string key = wg::GenerateKeyPair()->PublicKeyBase64();
    control::Client c(control_.URL(), token, key);
    control::RegisterRequest reg{key, "pc", "linux", derpNodeKey, ""};
    auto r = c.Register(Context::Background(), reg);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return {key, r ? r->Peer.IP4 : ""};
  }

  std::vector<std::string> tableKeys() {
    std::lock_guard lk(d_.connMu);
    std::vector<std::string> keys;
    if (d_.table) {
      for (const auto& r : d_.table->All()) keys.push_back(r.KeyText());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::vector<std::string> tunNames_;
  std::vector<IpPrefix> tunAddrs_;
  std::optional<Error> tunErr_, upErr_, configureErr_;
  std::shared_ptr<tun::FakeInterface> tun_;
};

}  // namespace holvane::daemon::testing
