// The numbers and names of the tunnel interface, each with the reason for
// its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace holvane::tun {

using namespace std::chrono_literals;

// The packet size limit of the tunnel: small enough for any path once the
// WireGuard and outer IPv6 headers are added.
inline constexpr int kDefaultMTU = 1280;

// The control plane assigns tunnel IPv4 addresses from 198.18.0.0/15, the
// benchmarking range, which no real network routes.
inline constexpr std::string_view kVPNv4PoolText = "198.18.0.0/15";

// The interface is looked up by name before each change to it; a link that
// the kernel is still registering gets this many tries this far apart (at
// most 1.8 s of waiting).
inline constexpr int kLookupAttempts = 10;
inline constexpr auto kLookupDelay = 200ms;

// Where the kernel's switches live; tests replace the folder with one of
// their own.
inline constexpr std::string_view kSysctlRoot = "/proc/sys";

// The nftables table of our own (family inet: IPv4 and IPv6 in one) whose
// forward chain keeps relayed packets inside the tunnel. One per network
// namespace, as there is one tunnel interface.
inline constexpr std::string_view kFirewallTable = "holvane";

// The routes and addresses of the tunnel: the main table, and metric 0, so
// a peer's host route wins over any wider route to the same address.
inline constexpr int kRouteMetric = 0;

// --- Segmentation offload (offload.h) ---

// The virtio-net header in front of every packet on a device opened with
// IFF_VNET_HDR, and the values of its fields: the kernel's ABI
// (linux/virtio_net.h; UDP segmentation is newer than some systems' copy).
inline constexpr size_t kVirtioNetHdrSize = 10;
inline constexpr uint8_t kVirtioNetFlagNeedsCsum = 1;
inline constexpr uint8_t kVirtioNetGsoNone = 0;
inline constexpr uint8_t kVirtioNetGsoTcpV4 = 1;
inline constexpr uint8_t kVirtioNetGsoUdp = 3;
inline constexpr uint8_t kVirtioNetGsoTcpV6 = 4;
inline constexpr uint8_t kVirtioNetGsoUdpL4 = 5;
inline constexpr uint8_t kVirtioNetGsoEcn = 0x80;
// The offloads asked of the kernel with TUNSETOFFLOAD (linux/if_tun.h).
inline constexpr unsigned kTunOffloadCsum = 0x01;
inline constexpr unsigned kTunOffloadTso4 = 0x02;
inline constexpr unsigned kTunOffloadTso6 = 0x04;
inline constexpr unsigned kTunOffloadUso4 = 0x20;
inline constexpr unsigned kTunOffloadUso6 = 0x40;

// The largest packet an IP length field can describe, and so the largest
// super-packet the kernel hands over or takes.
inline constexpr size_t kMaxSuperPacketSize = 65535;
// Flows joined into super-packets in one write at most: each needs a
// buffer of kMaxSuperPacketSize, so this bounds the memory it takes (512
// KiB, resident only where touched); a batch of packets rarely holds more
// bulk flows than this, and the others pass as they are.
inline constexpr size_t kMaxCoalescedFlows = 8;

}  // namespace holvane::tun
