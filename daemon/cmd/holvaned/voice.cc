// Voice orchestration: at most one engine, started on the tunnel IPv4
// address inside the entered network with the stored device and input-mode
// choices, its peers kept equal to the route table's IPv4 peers, restarted
// when the devices change, and its status as a record. Starting, the device
// change and peer synchronisation hold connMu; leaving, the setters and
// the status call the engine outside it (a reference taken under the lock
// stays safe to use while another task stops the engine).
#include "holvaned/voice.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "holvaned/daemon.h"
#include "media/constants.h"

namespace holvane::daemon {

const Error kErrNotInNetwork = Error::Named("not in a network; connect and enter-network first");
const Error kErrNotInVoiceCall = Error::Named("not in a voice call");

namespace {

// The tunnel IPv4 address that registration gave this connection.
Result<IpAddr> assignedVPN4(const std::string& text) {
  Result<IpAddr> addr = text.empty() ? Result<IpAddr>(Failf("none registered")) : IpAddr::Parse(text);
  if (addr && !addr->Is4()) addr = Failf("{} is not an IPv4 address", text);
  if (!addr) return Fail("no VPN IPv4 assigned", addr.error());
  return *addr;
}

}  // namespace

ipc::AudioDeviceList toDeviceList(const std::vector<media::AudioDeviceInfo>& capture,
                                  const std::vector<media::AudioDeviceInfo>& playback) {
  auto convert = [](const std::vector<media::AudioDeviceInfo>& devices) {
    std::vector<ipc::AudioDevice> out;
    for (const auto& d : devices) out.push_back({d.ID, d.Name, d.IsDefault});
    return out;
  };
  return {convert(capture), convert(playback)};
}

VoiceStarter Daemon::voiceStarter() const {
  if (newVoice) return newVoice;
  return [](media::Config cfg) { return media::Start(std::move(cfg)); };
}

Result<std::shared_ptr<media::Engine>> Daemon::startVoiceLocked(const IpAddr& vpn4) {
  media::Config cfg;
  cfg.SelfKey = keyPair->Private;
  cfg.VPN4 = vpn4;
  cfg.NetworkID = activeRoom;
  cfg.Devices = {voiceCaptureID, voicePlaybackID};
  cfg.InputMode = voiceInputMode.empty() ? media::InputMode(media::kModeVoiceActivity) : voiceInputMode;
  cfg.VADThreshold = voiceVADThreshold == 0 ? media::kDefaultVADThreshold : voiceVADThreshold;
  cfg.VADHangover = voiceVADHangover == Duration::zero() ? media::kDefaultVADHangover : voiceVADHangover;
  return voiceStarter()(std::move(cfg));
}

Result<void> Daemon::voiceJoin() {
  std::lock_guard lk(connMu);
  if (!vpnActive || activeRoom.empty() || !table) return Fail(kErrNotInNetwork);
  if (voice) return Ok();
  auto vpn4 = assignedVPN4(assignedIP4);
  if (!vpn4) return Fail(vpn4.error());
  auto engine = startVoiceLocked(*vpn4);
  if (!engine) return Fail(engine.error());
  voice = *engine;
  syncVoicePeersLocked();
  log(fmt::format("voice: joined {} (codec={})", activeRoom, voice->Status().Codec));
  return Ok();
}

Result<void> Daemon::voiceSetDevices(const std::string& captureID, const std::string& playbackID) {
  std::lock_guard lk(connMu);
  voiceCaptureID = captureID;
  voicePlaybackID = playbackID;
  if (!voice) return Ok();
  auto vpn4 = assignedVPN4(assignedIP4);
  if (!vpn4) return Fail(vpn4.error());
  std::shared_ptr<media::Engine> old = std::move(voice);
  voice.reset();
  // The old engine releases the devices and the voice socket before the
  // new one opens them.
  old->Stop();
  auto engine = startVoiceLocked(*vpn4);
  if (!engine) return Fail("restart voice with new devices", engine.error());
  voice = *engine;
  syncVoicePeersLocked();
  return Ok();
}

void Daemon::voiceLeave() {
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard lk(connMu);
    engine = std::move(voice);
    voice.reset();
  }
  if (!engine) return;
  engine->Stop();
  log("voice: left");
}

std::shared_ptr<media::Engine> Daemon::voiceEngine() {
  std::lock_guard lk(connMu);
  return voice;
}

Result<void> Daemon::voiceSet(const std::function<void(media::Engine&)>& action) {
  std::shared_ptr<media::Engine> engine = voiceEngine();
  if (!engine) return Fail(kErrNotInVoiceCall);
  action(*engine);
  return Ok();
}

ipc::VoiceStatus Daemon::voiceStatus() {
  std::shared_ptr<media::Engine> engine = voiceEngine();
  if (!engine) return {};
  media::Status s = engine->Status();
  ipc::VoiceStatus out;
  out.Joined = true;
  out.Muted = s.Muted;
  out.Deafened = s.Deafened;
  out.LocalSpeaking = s.LocalSpeaking;
  out.Transmitting = s.Transmitting;
  out.NetworkID = s.NetworkID;
  out.Codec = s.Codec;
  out.InputMode = s.InputMode;
  for (const auto& p : s.Participants) {
    out.Participants.push_back({Base64Encode(p.PublicKey), p.Speaking, p.PacketsRx, p.PacketsTx, p.LossPercent,
                                /*JitterMs=*/0, p.Secure});
  }
  return out;
}

void Daemon::syncVoicePeersLocked() {
  if (!voice || !table) return;
  std::vector<media::PeerInfo> peers;
  for (const auto& r : table->All()) {
    // A peer with only an IPv6 tunnel address cannot take the engine's
    // datagrams.
    if (r.VPN4.Is4()) peers.push_back({r.PublicKey, r.VPN4});
  }
  voice->UpdatePeers(peers);
}

}  // namespace holvane::daemon
