// A folder on a small file system of its own that a test can fill: a
// tmpfs of a few pages mounted on a folder of the test's, for the writes a
// full disk refuses ("no space left on device") and for what follows once
// it has room again. Needs root (HaveRoot(), netns.h).
//
// Unmounted when the object goes, and by the reaper (reaper.h) if the test
// dies first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace holvane::testsupport {

class FullDisk {
 public:
  // A new tmpfs of `bytes` mounted on `folder` (made if missing), mode
  // 0700, with room left.
  static Result<std::unique_ptr<FullDisk>> Mount(const std::string& folder, uint64_t bytes = 256 << 10);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  const std::string& Path() const { return folder_; }
  std::string Join(const std::string& name) const { return folder_ + "/" + name; }

  // Takes every free byte with a file of its own, so that any write that
  // needs room fails; opening or creating a file still works, as on a
  // full disk.
  Result<void> Fill();
  // Gives them back.
  void Drain();

 private:
  explicit FullDisk(std::string folder) : folder_(std::move(folder)) {}
  std::string filler() const { return Join(".filler"); }

  std::string folder_;
  bool mounted_ = false;  // told to the reaper, to be unmounted
};

}  // namespace holvane::testsupport
