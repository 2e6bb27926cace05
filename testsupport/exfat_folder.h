// A folder without hard links, as a download folder on a USB disk or a
// shared partition has: an exFAT file system (exfatprogs) on a loop device,
// mounted by exfat-fuse on a folder of the test's own. Needs root and the
// programs scripts/setup.sh installs.
//
// Unmounted when the object goes, and by the reaper (reaper.h) if the test
// dies first; the loop device detaches itself once the file system's
// process, which ends with the mount, has closed it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "testsupport/temp_dir.h"

namespace holvane::testsupport {

inline constexpr const char* kMkfsExfatProgram = "/usr/sbin/mkfs.exfat";
inline constexpr const char* kMountExfatProgram = "/usr/sbin/mount.exfat-fuse";

class ExfatFolder {
 public:
  // A new file system of `bytes` mounted on `folder` (made if missing;
  // it must be empty).
  static Result<std::unique_ptr<ExfatFolder>> Mount(const std::string& folder, uint64_t bytes = 16 << 20);
  ~ExfatFolder();
  ExfatFolder(const ExfatFolder&) = delete;
  ExfatFolder& operator=(const ExfatFolder&) = delete;

  const std::string& Path() const { return folder_; }
  // The loop device that holds it ("/dev/loop3") and the image file on it.
  const std::string& Device() const { return device_; }
  std::string Image() const { return image_.Join("exfat.img"); }

 private:
  explicit ExfatFolder(std::string folder) : folder_(std::move(folder)) {}
  Result<void> mount(uint64_t bytes);

  std::string folder_;
  std::string device_;
  bool mounted_ = false;  // told to the reaper, to be unmounted
  TempDir image_{"hvexfat"};
};

// Whether `folder` is the root of a mount (its device differs from its
// parent's).
bool IsMountPoint(const std::string& folder);

// Whether the loop device `device` still has `image` as its backing file.
bool LoopBackedBy(const std::string& device, const std::string& image);

}  // namespace holvane::testsupport
