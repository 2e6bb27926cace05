// Voice in process: joining and its refusals, the stored device and
// input-mode choices at each start and on a running engine, the engine's
// peers following the route table, leaving, the setters without an engine
// and the device list. Real engines on loopback voice sockets, with the
// PCM codec and recording devices in place of the sound card; the daemon
// against the stand-in control plane on a fake tunnel.
#include "holvaned/voice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "holvaned/connection_testing.h"
#include "holvaned/constants.h"
#include "media/hooks.h"
#include "media/testing.h"
#include "media/testing_engine.h"

namespace holvane::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::OtherDevice;
using ::testing::StartsWith;
using testsupport::ControlPlane;
using testsupport::Reply;

class Voice : public testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // Each engine gets a voice socket on a free loopback address (tests
    // of other processes hold some).
    d_.newVoice = [this](media::Config cfg) -> Result<std::shared_ptr<media::Engine>> {
      std::lock_guard lk(mu_);
      configs_.push_back(cfg);
      if (startErr_) return Fail(*startErr_);
      auto sockets = media::testing::BindLoopbackPair();
      if (!sockets.ConnA) return Fail(Error("no free voice socket"));
      cfg.Conn = sockets.ConnA;
      cfg.CaptureSource = std::make_shared<media::FrameQueue>(8);
      return media::Start(std::move(cfg));
    };
  }

  void failStarts(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    startErr_ = std::move(err);
  }
  std::vector<media::Config> configs() {
    std::lock_guard lk(mu_);
    return configs_;
  }

  // Connected and in the network `id`.
  void enter(const std::string& id) {
    if (!d_.vpnActive) {
      ASSERT_TRUE(run("connect").OK);
    }
    auto r = run("enter_network", {{"network_id", id}});
    ASSERT_TRUE(r.OK) << r.Error;
  }

  ipc::VoiceStatus status() {
    auto r = run("voice_status");
    EXPECT_TRUE(r.OK) << r.Error;
    auto* s = std::get_if<ipc::VoiceStatus>(&r.Data);
    return s ? *s : ipc::VoiceStatus{};
  }
  // The engine's peers by key text, sorted.
  std::vector<std::string> voicePeers() {
    std::vector<std::string> keys;
    for (const auto& p : status().Participants) keys.push_back(p.PublicKey);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  size_t linesStartingWith(const std::string& prefix) {
    auto lines = log_.All();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  media::testing::RecordingHooks hooks_;
  std::mutex mu_;
  std::vector<media::Config> configs_;
  std::optional<Error> startErr_;
  // Swapped with the daemon's to take its tunnel address away.
  std::string assignedIP4_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Voice, JoinStartsOneEngineInTheEnteredNetwork) {
  const std::string notInNetwork = "not in a network; connect and enter-network first";
  EXPECT_EQ(run("voice_join").Error, notInNetwork);
  ASSERT_TRUE(run("connect").OK);
  EXPECT_EQ(run("voice_join").Error, notInNetwork);
  auto bo = addDevice("user-2");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  enter("n1");

  ASSERT_TRUE(run("voice_join").OK);
  ASSERT_TRUE(run("voice_join").OK);
  ASSERT_EQ(configs().size(), 1u);
  media::Config cfg = configs()[0];
  EXPECT_EQ(cfg.SelfKey, d_.keyPair->Private);
  EXPECT_EQ(cfg.VPN4.String(), control_.Peers()[0].ip4);
  EXPECT_EQ(cfg.NetworkID, "n1");
  EXPECT_EQ(cfg.Devices.CaptureID, "");
  EXPECT_EQ(cfg.Devices.PlaybackID, "");
  EXPECT_EQ(cfg.InputMode, "voice_activity");
  EXPECT_EQ(cfg.VADThreshold, -45);
  EXPECT_EQ(cfg.VADHangover, 300ms);

  ipc::VoiceStatus s = status();
  EXPECT_TRUE(s.Joined);
  EXPECT_EQ(s.NetworkID, "n1");
  EXPECT_EQ(s.Codec, "pcm");
  EXPECT_EQ(s.InputMode, "voice_activity");
  ASSERT_EQ(s.Participants.size(), 1u);
  EXPECT_EQ(s.Participants[0].PublicKey, bo.key);
  EXPECT_EQ(s.Participants[0].JitterMs, 0);
  EXPECT_EQ(linesStartingWith("voice: joined "), 1u);
  EXPECT_EQ(log_.WaitFor("voice: joined "), "voice: joined n1 (codec=pcm)");

  // The setters reach the engine.
  EXPECT_TRUE(run("voice_mute", {{"on", "true"}}).OK);
  EXPECT_TRUE(run("voice_deafen", {{"on", "true"}}).OK);
  s = status();
  EXPECT_TRUE(s.Muted);
  EXPECT_TRUE(s.Deafened);
  // Only the exact text "true" switches on.
  for (const char* on : {"TRUE", "1", ""}) {
    EXPECT_TRUE(run("voice_mute", {{"on", "true"}}).OK);
    EXPECT_TRUE(run("voice_mute", {{"on", on}}).OK);
    EXPECT_FALSE(status().Muted) << on;
  }

  EXPECT_TRUE(run("voice_leave").OK);
  EXPECT_EQ(status(), ipc::VoiceStatus{});
  EXPECT_TRUE(run("voice_leave").OK);
  EXPECT_EQ(linesStartingWith("voice: left"), 1u);
}

// Without an engine the setters refuse and leaving says nothing.
TEST_F(Voice, WithoutAnEngine) {
  control_.AddNetwork("n1", {ControlPlane::kUserID});
  enter("n1");
  struct Case {
    const char* cmd;
    const char* param;
  } cases[] = {{"voice_mute", "on"}, {"voice_deafen", "on"}, {"voice_push_to_talk", "pressed"}};
  for (const auto& c : cases) {
    for (const char* value : {"true", "false"}) {
      auto r = run(c.cmd, {{c.param, value}});
      EXPECT_FALSE(r.OK) << c.cmd;
      EXPECT_EQ(r.Error, "not in a voice call") << c.cmd;
    }
  }
  EXPECT_TRUE(run("voice_leave").OK);
  EXPECT_EQ(linesStartingWith("voice: left"), 0u);
  EXPECT_EQ(status(), ipc::VoiceStatus{});
}

// Join is refused without a tunnel IPv4 address, and an engine that does
// not start is not kept, its error unchanged.
TEST_F(Voice, JoinRefusals) {
  control_.AddNetwork("n1", {ControlPlane::kUserID});
  server_.Script("POST", "/api/peers/register", Reply{200, {}, R"({"peer":{"id":"p1","ip6":"fd7a:686c:766e::9"}})"});
  enter("n1");
  auto r = run("voice_join");
  EXPECT_EQ(r.Error, "no VPN IPv4 assigned: none registered");
  EXPECT_TRUE(configs().empty());
  EXPECT_FALSE(status().Joined);
  ASSERT_TRUE(run("disconnect").OK);

  server_.ClearScript("POST", "/api/peers/register");
  enter("n1");
  failStarts(Error("open capture device: device busy"));
  EXPECT_EQ(run("voice_join").Error, "open capture device: device busy");
  EXPECT_FALSE(status().Joined);
  EXPECT_EQ(linesStartingWith("voice: joined "), 0u);
  failStarts(std::nullopt);
  EXPECT_TRUE(run("voice_join").OK);
}

// The device and input-mode choices: stored while off and used at the next
// start; while on, the input mode reaches the engine at once and new
// devices restart it with the same mode and peers.
TEST_F(Voice, DeviceAndInputModeChoices) {
  auto bo = addDevice("user-2");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  enter("n1");
  ASSERT_TRUE(run("voice_set_devices", {{"capture_id", "cap-1"}, {"playback_id", "play-1"}}).OK);
  ASSERT_TRUE(run("voice_input_mode", {{"mode", "open_mic"}, {"threshold_dbfs", "-30"}, {"hangover_ms", "500"}}).OK);
  EXPECT_TRUE(configs().empty());

  ASSERT_TRUE(run("voice_join").OK);
  ASSERT_EQ(configs().size(), 1u);
  EXPECT_EQ(configs()[0].Devices.CaptureID, "cap-1");
  EXPECT_EQ(configs()[0].Devices.PlaybackID, "play-1");
  EXPECT_EQ(configs()[0].InputMode, "open_mic");
  EXPECT_EQ(configs()[0].VADThreshold, -30);
  EXPECT_EQ(configs()[0].VADHangover, 500ms);
  EXPECT_EQ(status().InputMode, "open_mic");

  // The mode changes on the running engine, without a restart.
  ASSERT_TRUE(
      run("voice_input_mode", {{"mode", "push_to_talk"}, {"threshold_dbfs", "-50"}, {"hangover_ms", "200"}}).OK);
  EXPECT_EQ(status().InputMode, "push_to_talk");
  EXPECT_EQ(configs().size(), 1u);

  // New devices: a new engine with the same choices and peers; the old one
  // closed its device (kept here so that its device may be looked at).
  std::shared_ptr<media::Engine> first = d_.voiceEngine();
  ASSERT_TRUE(run("voice_set_devices", {{"capture_id", "cap-2"}, {"playback_id", ""}}).OK);
  ASSERT_EQ(configs().size(), 2u);
  EXPECT_EQ(configs()[1].Devices.CaptureID, "cap-2");
  EXPECT_EQ(configs()[1].Devices.PlaybackID, "");
  EXPECT_EQ(configs()[1].InputMode, "push_to_talk");
  EXPECT_EQ(configs()[1].VADThreshold, -50);
  EXPECT_EQ(configs()[1].VADHangover, 200ms);
  EXPECT_TRUE(hooks_.Recorded(0).Closed());
  EXPECT_TRUE(status().Joined);
  EXPECT_EQ(voicePeers(), std::vector<std::string>{bo.key});

  // Without a readable tunnel address the running engine is left alone.
  std::shared_ptr<media::Engine> running = d_.voiceEngine();
  {
    std::lock_guard lk(d_.connMu);
    std::swap(d_.assignedIP4, assignedIP4_);
  }
  EXPECT_EQ(run("voice_set_devices", {{"capture_id", "cap-3"}}).Error, "no VPN IPv4 assigned: none registered");
  EXPECT_EQ(d_.voiceEngine(), running);
  {
    std::lock_guard lk(d_.connMu);
    std::swap(d_.assignedIP4, assignedIP4_);
  }

  // A restart that fails leaves voice off; the choice is kept.
  failStarts(Error("open playback device: no such device"));
  EXPECT_EQ(run("voice_set_devices", {{"capture_id", "cap-4"}, {"playback_id", "gone"}}).Error,
            "restart voice with new devices: open playback device: no such device");
  EXPECT_FALSE(status().Joined);
  {
    std::lock_guard lk(d_.connMu);
    EXPECT_EQ(d_.voiceCaptureID, "cap-4");
    EXPECT_EQ(d_.voicePlaybackID, "gone");
  }

  // The choices outlive the VPN.
  failStarts(std::nullopt);
  ASSERT_TRUE(run("disconnect").OK);
  enter("n1");
  ASSERT_TRUE(run("voice_join").OK);
  EXPECT_EQ(configs().back().Devices.CaptureID, "cap-4");
  EXPECT_EQ(configs().back().InputMode, "push_to_talk");
}

// The engine's peers are the table's peers with a tunnel IPv4 address: at
// join, at once when another network is entered, and at each mesh poll.
TEST_F(Voice, PeersFollowTheTable) {
  auto bo = addDevice("user-2");
  auto cy = addDevice("user-3");
  control_.AddNetwork("n1", {ControlPlane::kUserID, "user-2"});
  control_.AddNetwork("n2", {ControlPlane::kUserID, "user-3"});
  ASSERT_TRUE(run("connect").OK);
  // n1 as the control plane answers it once: B, and a peer with only an
  // IPv6 tunnel address.
  std::string v6only = wg::GenerateKeyPair()->PublicKeyBase64();
  server_.ScriptOnce(
      "GET", "/api/peers/config",
      Reply::Json(200, R"({"peers":[{"id":"b","user_id":"user-2","public_key":")" + bo.key + R"(","ip4":")" + bo.ip4 +
                           R"("},{"id":"v6","user_id":"user-4","public_key":")" + v6only +
                           R"(","ip6":"fd7a:686c:766e::44"}]})"));
  enter("n1");
  EXPECT_EQ(tableKeys(), sorted({bo.key, v6only}));
  ASSERT_TRUE(run("voice_join").OK);
  EXPECT_EQ(voicePeers(), std::vector<std::string>{bo.key});

  // Another network: its peers at once, the engine still of n1.
  enter("n2");
  EXPECT_EQ(voicePeers(), std::vector<std::string>{cy.key});
  EXPECT_EQ(status().NetworkID, "n1");

  // A newcomer at the next poll.
  auto dee = addDevice("user-5");
  control_.AddNetwork("n2", {ControlPlane::kUserID, "user-3", "user-5"});
  ASSERT_TRUE(connectionLoopsIdle());
  clock_.Advance(kMeshPollInterval);
  const auto want = sorted({cy.key, dee.key});
  for (int i = 0; i < 500 && voicePeers() != want; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(voicePeers(), want);

  // Leaving the network stops the engine, without the leave line.
  ASSERT_TRUE(run("leave_network").OK);
  EXPECT_FALSE(status().Joined);
  EXPECT_EQ(linesStartingWith("voice: left"), 0u);
}

// The device list: both lists in order, or "audio devices unavailable"
// where listing is not supported (the build without the audio libraries).
TEST_F(Voice, DeviceList) {
  media::AudioDeviceList listed;
  media::AudioHooks hooks;
  hooks.ListAudioDevices = [&] { return listed; };
  media::AudioHooks previous = media::SetAudioHooks(hooks);

  auto r = run("voice_list_devices");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "audio devices unavailable");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));

  listed.Supported = true;
  listed.Capture = {{"c1", "Microphone", false}, {"c0", "default", true}};
  listed.Playback = {{"p0", "Speakers", true}};
  r = run("voice_list_devices");
  ASSERT_TRUE(r.OK) << r.Error;
  auto* list = std::get_if<ipc::AudioDeviceList>(&r.Data);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list,
            (ipc::AudioDeviceList{{{"c1", "Microphone", false}, {"c0", "default", true}}, {{"p0", "Speakers", true}}}));
  media::SetAudioHooks(previous);
}

}  // namespace
}  // namespace holvane::daemon
