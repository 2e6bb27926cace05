// The configuration protocol's text: "set" lines applied on top of the
// current state, and the "get" view of configuration and statistics.
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/encoding.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "wireguard/device.h"

namespace holvane::wireguard {

namespace {

Error ipcError(int errnum, std::string text) { return Error::WithDetail(std::move(text), IpcErrno{errnum}); }

Error ipcError(int errnum, std::string_view context, const Error& cause) {
  return Error::WithDetail(fmt::format("{}: {}", context, cause.Text()), IpcErrno{errnum}, cause);
}

// 64 hex digits. The value is never echoed: it may be a secret.
std::optional<Key> parseHexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  auto raw = HexDecode(v);
  if (!raw || raw->size() != 32) return std::nullopt;
  Key k;
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

template <typename T>
std::optional<T> parseUint(std::string_view v) {
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<void> Device::IpcSet(std::string_view config) {
  std::lock_guard lk(ipcMu_);
  if (closed_) return Fail(ipcError(EIO, "device closed"));
  return ipcSetLocked(config);
}

Result<std::string> Device::IpcGet() {
  std::lock_guard lk(ipcMu_);
  if (closed_) return Fail(kErrDeviceClosed);
  return ipcGetLocked();
}

// The peer section being applied: none before the first public_key; an
// ignored one (our own key, or update_only for an unknown key) swallows
// its lines.
struct Device::IpcPeerSection {
  bool open = false;  // a public_key line started it
  bool ignoring = false;
  Key key{};
  std::shared_ptr<Peer> peer;  // null until the section needs it

  // The section's peer, created when the section first needs it, so that
  // "update_only" can still veto it.
  Result<std::shared_ptr<Peer>> Need(Device& dev) {
    if (peer) return peer;
    auto made = dev.newPeerLocked(key);
    if (!made) {
      int e = ErrnoOf(made.error());
      return Fail(ipcError(e != 0 ? e : ENOMEM, "failed to add peer", made.error()));
    }
    peer = std::move(*made);
    return peer;
  }
  // The section ends (at the next public_key or at the end of the text): a
  // section of public_key alone still adds its peer, as every other does.
  Result<void> Close(Device& dev) {
    if (!open || ignoring) return Ok();
    auto made = Need(dev);
    if (!made) return Fail(made.error());
    return Ok();
  }
};

Result<void> Device::ipcSetLocked(std::string_view config) {
  IpcPeerSection section;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t eol = config.find('\n', pos);
    std::string_view line = config.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? config.size() : eol + 1;
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return Fail(ipcError(EPROTO, fmt::format("failed to parse line {}", Quote(line))));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto applied =
        section.open || key == "public_key" ? ipcPeerLineLocked(section, key, value) : ipcDeviceLineLocked(key, value);
    if (!applied) {
      // No rollback: the lines before the bad one stay applied, the section's public_key included.
      (void)section.Close(*this);
      return applied;
    }
  }
  return section.Close(*this);
}

Result<void> Device::ipcDeviceLineLocked(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = parseHexKey(value);
    if (!k) return Fail(ipcError(EINVAL, "failed to set private_key: invalid key"));
    setPrivateKeyLocked(*k);
  } else if (key == "listen_port") {
    auto p = parseUint<uint16_t>(value);
    if (!p) return Fail(ipcError(EINVAL, fmt::format("failed to parse listen_port {}", Quote(value))));
    if (*p == listenPort_) return Ok();  // the same port keeps its socket
    uint16_t old = listenPort_;
    listenPort_ = *p;
    // Any port is as good as the one bound, and a device that is down binds at Up.
    if (!up_.load() || *p == 0 || *p == boundPort_) return Ok();
    // Rebind: receive threads end with the old socket and start with the new one.
    closeBindLocked();
    if (auto r = openBindLocked(*p); !r) {
      listenPort_ = old;
      if (auto back = openBindLocked(old); !back) {
        log_.Errorf("failed to reopen the bind on port {}: {}", old, back.error().Text());
      }
      int e = ErrnoOf(r.error()) == EADDRINUSE ? EADDRINUSE : EIO;
      return Fail(ipcError(e, "failed to set listen_port", r.error()));
    }
    announceToPeers();
  } else if (key == "fwmark") {
    auto m = parseUint<uint32_t>(value);
    if (!m) return Fail(ipcError(EINVAL, fmt::format("failed to parse fwmark {}", Quote(value))));
    if (*m == fwmark_) return Ok();
    fwmark_ = *m;
    if (auto r = bind_->SetMark(*m); !r && up_.load()) {
      return Fail(ipcError(EIO, "failed to set fwmark", r.error()));
    }
  } else if (key == "replace_peers") {
    if (value != "true")
      return Fail(ipcError(EINVAL, fmt::format("failed to set replace_peers, invalid value {}", Quote(value))));
    removeAllPeersLocked();
  } else {
    return Fail(ipcError(EINVAL, fmt::format("invalid device key {}", Quote(key))));
  }
  return Ok();
}

Result<void> Device::ipcPeerLineLocked(IpcPeerSection& section, std::string_view key, std::string_view value) {
  if (key == "public_key") {
    auto k = parseHexKey(value);
    if (!k) return Fail(ipcError(EINVAL, "failed to set public_key: invalid key"));
    // The section it ends adds its peer even when it held nothing else.
    if (auto closed = section.Close(*this); !closed) return closed;
    section.open = true;
    section.key = *k;
    {
      std::shared_lock sl(staticMu_);
      section.ignoring = identity_.HasKey() && *k == identity_.publicKey;
    }
    section.peer = section.ignoring ? nullptr : lookupPeer(*k);
    return Ok();
  }
  if (key == "update_only") {
    if (value != "true")
      return Fail(ipcError(EINVAL, fmt::format("failed to set update_only, invalid value {}", Quote(value))));
    if (!section.peer) section.ignoring = true;
    return Ok();
  }
  if (key == "remove") {
    if (value != "true")
      return Fail(ipcError(EINVAL, fmt::format("failed to set remove, invalid value {}", Quote(value))));
    if (!section.ignoring && section.peer) removePeerLocked(section.peer);
    section.peer = nullptr;
    section.ignoring = true;
    return Ok();
  }
  // Values are checked even in an ignored section, so a bad line is reported the same way.
  if (key == "preshared_key") {
    auto k = parseHexKey(value);
    if (!k) return Fail(ipcError(EINVAL, "failed to set preshared_key: invalid key"));
    if (section.ignoring) return Ok();
    auto peer = section.Need(*this);
    if (!peer) return Fail(peer.error());
    std::lock_guard hl((*peer)->handshakeMu);
    (*peer)->handshake.presharedKey = *k;
  } else if (key == "endpoint") {
    auto ep = bind_->ParseEndpoint(value);
    if (!ep) return Fail(ipcError(EINVAL, "failed to set endpoint", ep.error()));
    if (section.ignoring) return Ok();
    auto peer = section.Need(*this);
    if (!peer) return Fail(peer.error());
    // The same endpoint again keeps the one in use (and what the bind knows of it).
    auto cur = (*peer)->GetEndpoint();
    if (!cur || cur->DstToString() != (*ep)->DstToString()) (*peer)->SetEndpoint(*ep);
  } else if (key == "persistent_keepalive_interval") {
    auto s = parseUint<uint16_t>(value);
    if (!s) return Fail(ipcError(EINVAL, fmt::format("failed to set persistent_keepalive_interval {}", Quote(value))));
    if (section.ignoring) return Ok();
    auto peer = section.Need(*this);
    if (!peer) return Fail(peer.error());
    uint16_t old = (*peer)->PersistentKeepalive();
    (*peer)->SetPersistentKeepalive(*s);
    // Switching it on sends one keepalive at once.
    if (old == 0 && *s != 0 && up_.load()) (*peer)->SendKeepalive();
  } else if (key == "replace_allowed_ips") {
    if (value != "true")
      return Fail(ipcError(EINVAL, fmt::format("failed to replace allowed_ips, invalid value {}", Quote(value))));
    if (section.ignoring) return Ok();
    auto peer = section.Need(*this);
    if (!peer) return Fail(peer.error());
    allowedIps.RemoveByValue(*peer);
  } else if (key == "allowed_ip") {
    auto p = IpPrefix::Parse(value);
    if (!p) return Fail(ipcError(EINVAL, "failed to set allowed_ip", p.error()));
    if (section.ignoring) return Ok();
    auto peer = section.Need(*this);
    if (!peer) return Fail(peer.error());
    allowedIps.Insert(p->Masked(), *peer);
  } else if (key == "protocol_version") {
    if (value != "1") return Fail(ipcError(EINVAL, fmt::format("invalid protocol_version {}", Quote(value))));
    if (section.ignoring) return Ok();
    if (auto peer = section.Need(*this); !peer) return Fail(peer.error());
  } else {
    return Fail(ipcError(EINVAL, fmt::format("invalid peer key {}", Quote(key))));
  }
  return Ok();
}

std::string Device::ipcGetLocked() {
  std::string out;
  auto line = [&](std::string_view k, const std::string& v) {
    out.append(k);
    out.push_back('=');
    out.append(v);
    out.push_back('\n');
  };
  {
    std::shared_lock sl(staticMu_);
    if (identity_.HasKey()) line("private_key", HexEncode(identity_.privateKey));
  }
  if (up_.load() && boundPort_ != 0) line("listen_port", std::to_string(boundPort_));
  if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));

  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& peer : peers) {
    line("public_key", HexEncode(peer->PublicKey()));
    {
      std::lock_guard hl(peer->handshakeMu);
      line("preshared_key", HexEncode(peer->handshake.presharedKey));
    }
    line("protocol_version", "1");
    if (auto ep = peer->GetEndpoint()) line("endpoint", ep->DstToString());
    int64_t nanos = peer->lastHandshakeNanos.load();
    line("last_handshake_time_sec", std::to_string(nanos / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(nanos % 1'000'000'000));
    line("tx_bytes", std::to_string(peer->txBytes.load()));
    line("rx_bytes", std::to_string(peer->rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(peer->PersistentKeepalive()));
    for (const auto& p : allowedIps.PrefixesOf(peer)) line("allowed_ip", p.String());
  }
  return out;
}

}  // namespace holvane::wireguard
