#include "testsupport/exfat_folder.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/command.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "testsupport/reaper.h"

namespace holvane::testsupport {

namespace {

// Free loop devices asked for before giving up: another test may take the
// one named free before this one configures it.
constexpr int kLoopAttempts = 20;

// How long the file system's process may take to close the device after
// the unmount, on a loaded machine.
constexpr auto kDetachLimit = std::chrono::seconds(20);

// A fresh loop device on `image` that detaches itself when its last user
// closes it; its path and an open descriptor, which holds it until the
// mount has opened it too.
Result<std::pair<std::string, int>> attachLoop(const std::string& image) {
  int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) return Fail(SysError("open", image, errno));
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    int e = errno;
    ::close(backing);
    return Fail(SysError("open", "/dev/loop-control", e));
  }
  Result<std::pair<std::string, int>> out = Fail(SysError("configure", "a loop device", EBUSY));
  for (int attempt = 0; attempt < kLoopAttempts; attempt++) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      out = Fail(SysError("find", "a free loop device", errno));
      break;
    }
    std::string device = "/dev/loop" + std::to_string(n);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      out = Fail(SysError("open", device, errno));
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      out = std::pair{device, fd};
      break;
    }
    int e = errno;
    ::close(fd);
    if (e != EBUSY) {
      out = Fail(SysError("configure", device, e));
      break;
    }
  }
  ::close(control);
  ::close(backing);
  return out;
}

}  // namespace

bool IsMountPoint(const std::string& folder) {
  struct stat here, parent;
  return ::stat(folder.c_str(), &here) == 0 && ::stat((folder + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

bool LoopBackedBy(const std::string& device, const std::string& image) {
  std::string name = std::filesystem::path(device).filename().string();
  auto backing = ReadWholeFile("/sys/block/" + name + "/loop/backing_file");
  return backing && TrimSpace(*backing) == image;
}

Result<std::unique_ptr<ExfatFolder>> ExfatFolder::Mount(const std::string& folder, uint64_t bytes) {
  std::unique_ptr<ExfatFolder> made(new ExfatFolder(folder));
  if (auto mounted = made->mount(bytes); !mounted) return Fail("exfat folder " + folder, mounted.error());
  return made;
}

Result<void> ExfatFolder::mount(uint64_t bytes) {
  if (image_.Path().empty()) return Fail(SysError("make", "a temporary folder", errno));
  std::string image = Image();
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(SysError("create", image, errno));
    int rc = ::ftruncate(fd, static_cast<off_t>(bytes));
    int e = errno;
    ::close(fd);
    if (rc != 0) return Fail(SysError("size", image, e));
  }
  if (auto made = RunCommand(kMkfsExfatProgram, {image}); !made) return Fail(made.error());
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Fail(SysError("make", folder_, ec.value()));

  auto loop = attachLoop(image);
  if (!loop) return Fail(loop.error());
  device_ = loop->first;
  // Told before it is mounted, so that a death from here on still
  // unmounts it (unmounting a folder that is no mount does nothing).
  WatchMount(folder_);
  mounted_ = true;
  auto ran = RunCommand(kMountExfatProgram, {device_, folder_});
  // The file system's process holds the device now (or nothing does, and
  // it detaches).
  ::close(loop->second);
  if (!ran) return Fail(ran.error());
  if (!IsMountPoint(folder_)) return Failf("{} mounted nothing on {}", kMountExfatProgram, folder_);
  return Ok();
}

ExfatFolder::~ExfatFolder() {
  if (!mounted_) return;
  // A download the test left open keeps it busy: then it goes once that
  // is closed.
  if (::umount2(folder_.c_str(), 0) != 0 && errno == EBUSY) ::umount2(folder_.c_str(), MNT_DETACH);
  ForgetMount(folder_);
  auto deadline = std::chrono::steady_clock::now() + kDetachLimit;
  while (!device_.empty() && LoopBackedBy(device_, Image()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace holvane::testsupport
