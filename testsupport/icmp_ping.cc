/*
 * Sends echo requests to a list of addresses over one raw socket and matches the answers to them
 * by identifier and sequence number. Both public functions open a Pinger, then alternate a burst
 * of sends with a spell of receiving, which hands each answer's address index and round trip to
 * their callback. Sending and receiving share one thread and the map of waiting requests, so
 * nothing is locked.
 */
#include "testsupport/icmp_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/sys_error.h"

namespace holvane::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The Internet checksum: 16-bit big-endian words are added, carries are folded back into the low
// half, and the result is inverted. The words 0800, 0000, 1234 and 0001 add up to 1a35 and give
// e5ca; a sum of 1fffe folds to ffff and gives 0. An odd last byte counts as the high half of a
// word.
uint16_t checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One raw ICMP socket, its identifier, and the requests sent on it that
// wait for their answer.
class Pinger {
 public:
  ~Pinger() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Every address is parsed before the socket is made, so one bad address fails the call before
  // anything is sent. The socket is non-blocking because Receive reads until nothing is left.
  Result<void> Open(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      if (::inet_pton(AF_INET, a.c_str(), &to.sin_addr) != 1) return Fail(Error("not an IPv4 address: " + a));
      to_.push_back(to);
    }
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd_ < 0) return Fail(SysError("socket", "icmp", errno));
    if (::getrandom(&id_, sizeof id_, 0) != sizeof id_) id_ = static_cast<uint16_t>(::getpid());
    return Ok();
  }

  // One echo request to address `i`; false when it could not be sent.
  size_t Waiting() const { return pending_.size(); }

  // The packet is an 8-byte ICMP header and 8 zero bytes. The checksum is taken while its own
  // field is still zero, as the protocol requires. A failed send uses up a sequence number but
  // leaves nothing waiting. Numbers wrap after 65535, so at most 65536 requests can wait at once.
  bool Send(size_t i) {
    uint8_t packet[16] = {};
    const uint16_t seq = ++seq_;
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(id_ >> 8);
    packet[5] = static_cast<uint8_t>(id_);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    const uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    const auto at = Clock::now();
    if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to_[i]), sizeof to_[i]) < 0) {
      return false;
    }
    pending_[seq] = {i, at};
    return true;
  }

  // Waits until `until` for answers, handing each to `answered` (address
  // index, round trip); returns early once `done` holds.
  template <typename Answered, typename Done>
  void Receive(Clock::time_point until, Answered answered, Done done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      // The count of milliseconds is cut down to a whole number, so one is added: with 3.7 ms
      // left, poll waits up to 4. A timeout or an interrupted poll goes back to the top, where the
      // deadline is checked again.
      if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      uint8_t buf[1500];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        const auto at = Clock::now();
        // A raw IPv4 socket delivers the IP header too, and its length is the low half of the
        // first byte in 4-byte words. For 0x45 that is 20 bytes, so the type is at 20, the
        // identifier at 24 and the sequence number at 26.
        const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        if (static_cast<size_t>(n) < ihl + 8 || buf[ihl] != ICMP_ECHOREPLY) continue;
        const uint16_t id = static_cast<uint16_t>(buf[ihl + 4] << 8 | buf[ihl + 5]);
        const uint16_t seq = static_cast<uint16_t>(buf[ihl + 6] << 8 | buf[ihl + 7]);
        // The socket sees other ICMP traffic of the namespace as well. Erasing the entry after its
        // answer makes a duplicate reply count for nothing, while a reply from an earlier round
        // still finds its request.
        auto it = pending_.find(seq);
        if (id != id_ || it == pending_.end()) continue;
        answered(it->second.first, at - it->second.second);
        pending_.erase(it);
      }
    }
  }

 private:
  int fd_ = -1;
  uint16_t id_ = 0;
  uint16_t seq_ = 0;
  std::vector<sockaddr_in> to_;
  std::map<uint16_t, std::pair<size_t, Clock::time_point>> pending_;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Result<std::vector<PingTally>> PingEach(const std::vector<std::string>& addresses, int rounds,
                                        std::chrono::milliseconds interval, std::chrono::milliseconds wait) {
  Pinger pinger;
  if (auto o = pinger.Open(addresses); !o) return Fail(o.error());
  std::vector<PingTally> tallies(addresses.size());
  for (size_t i = 0; i < addresses.size(); i++) tallies[i].address = addresses[i];
  auto answered = [&](size_t i, Clock::duration rtt) {
    tallies[i].answered++;
    tallies[i].rttMs.push_back(millis(rtt));
  };
  for (int round = 0; round < rounds; round++) {
    auto next = Clock::now() + interval;
    for (size_t i = 0; i < addresses.size(); i++) {
      if (pinger.Send(i)) tallies[i].sent++;
    }
    // Earlier rounds run their full interval even when all have answered, which keeps the pace.
    // The last one waits from its own start: with 3 rounds, an interval of 200 ms and a wait of
    // 1000 ms, it starts at about 400 ms and ends by about 1400 ms.
    const bool last = round + 1 == rounds;
    // After the last round, until every answer is in or the wait is over.
    pinger.Receive(last ? next - interval + wait : next, answered, [&] { return last && pinger.Waiting() == 0; });
  }
  return tallies;
}

Result<std::vector<std::optional<std::chrono::milliseconds>>> FirstReplies(const std::vector<std::string>& addresses,
                                                                           std::chrono::milliseconds interval,
                                                                           std::chrono::milliseconds timeout) {
  Pinger pinger;
  if (auto o = pinger.Open(addresses); !o) return Fail(o.error());
  std::vector<std::optional<std::chrono::milliseconds>> first(addresses.size());
  size_t left = addresses.size();
  const auto start = Clock::now(), end = start + timeout;
  auto answered = [&](size_t i, Clock::duration) {
    // An address may have several requests under way, and only its first answer may lower the
    // count. The time runs from the call, not from the request: an answer at 205 ms to a request
    // sent at 200 ms is recorded as 205.
    if (first[i]) return;
    first[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    left--;
  };
  while (left > 0 && Clock::now() < end) {
    for (size_t i = 0; i < addresses.size(); i++) {
      if (!first[i]) (void)pinger.Send(i);
    }
    pinger.Receive(std::min(end, Clock::now() + interval), answered, [&] { return left == 0; });
  }
  return first;
}

}  // namespace holvane::testsupport
