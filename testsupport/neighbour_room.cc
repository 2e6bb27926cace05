/*
 * Raises four kernel limits and remembers, for each one it changed, the old text and the text it
 * wrote. Make fills that list as it goes, and the destructor walks it backwards, so a Make that
 * fails half-way also puts back what it had raised.
 */
#include "testsupport/neighbour_room.h"

#include <fstream>
#include <sstream>

#include "base/numbers.h"
#include "base/strings.h"

namespace holvane::testsupport {

namespace {

constexpr const char* kLimits[] = {
    "/proc/sys/net/ipv4/neigh/default/gc_thresh2",
    "/proc/sys/net/ipv4/neigh/default/gc_thresh3",
    "/proc/sys/net/ipv6/neigh/default/gc_thresh2",
    "/proc/sys/net/ipv6/neigh/default/gc_thresh3",
};

Result<std::string> readValue(const std::string& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  if (!f) return Failf("read {}", path);
  return std::string(TrimSpace(text.str()));
}

bool writeValue(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value << "\n";
  // The write leaves the buffer at the close, so a value the kernel refuses shows in the stream's
  // state only after it.
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

Result<std::unique_ptr<NeighbourRoom>> NeighbourRoom::Make(size_t entries) {
  std::unique_ptr<NeighbourRoom> room(new NeighbourRoom());
  const std::string want = std::to_string(entries);
  for (const char* path : kLimits) {
    auto before = readValue(path);
    if (!before) return Fail("raise " + std::string(path), before.error());
    auto now = ParseNumber<size_t>(*before);
    if (!now) return Failf("raise {}: not a number: {}", path, *before);
    if (*now >= entries) continue;
    if (!writeValue(path, want)) return Failf("raise {}: cannot write {}", path, want);
    // Noted only after a successful write, so untouched limits are never written back.
    room->raised_.push_back({path, *before, want});
  }
  return room;
}

NeighbourRoom::~NeighbourRoom() {
  for (auto it = raised_.rbegin(); it != raised_.rend(); ++it) {
    // Compared as text: readValue trims the newline, so "2048" read back equals the "2048" that
    // was set.
    if (auto now = readValue(it->path); now && *now == it->set) (void)writeValue(it->path, it->before);
  }
}

}  // namespace holvane::testsupport
