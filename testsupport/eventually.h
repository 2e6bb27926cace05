// Waiting in a test for what another process or thread brings about: the
// condition is looked at every 200 ms until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace holvane::testsupport {

// Whether `cond` held within `timeout` (looked at once more at the end).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return cond();
}

}  // namespace holvane::testsupport
