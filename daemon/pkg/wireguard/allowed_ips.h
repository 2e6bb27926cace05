// Cryptokey routing: the table from IP prefixes to peers.
//
// Outgoing packets go to the peer whose prefix matches their destination
// most specifically; incoming packets are accepted only when the same
// lookup on their source gives the peer whose key decrypted them. Each
// prefix has one owner: inserting it for another peer moves it.
//
// The table keeps one hash map per prefix length and family, so a lookup
// costs one probe per prefix length in use (a mesh of host routes: one).
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"

namespace holvane::wireguard {

template <typename V>
class AllowedIpTable {
 public:
  // Adds `prefix` (host bits cleared) for `value`, taking it from any other owner.
  void Insert(const IpPrefix& prefix, const V& value) {
    if (!prefix.Valid()) return;
    std::unique_lock lk(mu_);
    Family& f = family(prefix.Addr());
    auto& m = f.byLen[prefix.Bits()];
    m[keyOf(prefix.Addr(), prefix.Bits())] = value;
    f.updateLens();
  }

  // Removes every prefix owned by `value`.
  void RemoveByValue(const V& value) {
    std::unique_lock lk(mu_);
    for (Family* f : {&v4_, &v6_}) {
      for (auto& m : f->byLen) std::erase_if(m, [&](const auto& kv) { return kv.second == value; });
      f->updateLens();
    }
  }

  // The owner of the most specific prefix containing `addr`, or V{}.
  V Lookup(const IpAddr& addr) const {
    std::shared_lock lk(mu_);
    const Family& f = addr.Is4() ? v4_ : v6_;
    if (!addr.Valid()) return V{};
    for (int bits : f.lens) {
      auto it = f.byLen[bits].find(keyOf(addr, bits));
      if (it != f.byLen[bits].end()) return it->second;
    }
    return V{};
  }

  // Every prefix owned by `value`, IPv4 first, each family in address order.
  std::vector<IpPrefix> PrefixesOf(const V& value) const {
    std::shared_lock lk(mu_);
    std::vector<IpPrefix> out;
    for (const Family* f : {&v4_, &v6_}) {
      size_t start = out.size();
      for (int bits = 0; bits < static_cast<int>(f->byLen.size()); ++bits) {
        for (const auto& [key, v] : f->byLen[bits]) {
          if (v != value) continue;
          out.emplace_back(IpAddr::FromBytes(std::span<const uint8_t>(key.data(), f == &v4_ ? 4 : 16)), bits);
        }
      }
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    }
    return out;
  }

 private:
  using AddrKey = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const AddrKey& k) const {
      uint64_t a, b;
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + 8, 8);
      return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ULL ^ b);
    }
  };
  struct Family {
    std::array<std::unordered_map<AddrKey, V, KeyHash>, 129> byLen;
    std::vector<int> lens;  // prefix lengths in use, longest first
    void updateLens() {
      lens.clear();
      for (int i = static_cast<int>(byLen.size()) - 1; i >= 0; --i) {
        if (!byLen[i].empty()) lens.push_back(i);
      }
    }
  };

  static AddrKey keyOf(const IpAddr& addr, int bits) {
    AddrKey k{};
    auto b = addr.Bytes();
    std::copy(b.begin(), b.end(), k.begin());
    MaskBits(std::span<uint8_t>(k.data(), b.size()), bits);
    return k;
  }
  Family& family(const IpAddr& a) { return a.Is4() ? v4_ : v6_; }

  mutable std::shared_mutex mu_;
  Family v4_, v6_;
};

}  // namespace holvane::wireguard
