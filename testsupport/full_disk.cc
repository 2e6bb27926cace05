#include "testsupport/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/sys_error.h"
#include "testsupport/reaper.h"

namespace holvane::testsupport {

Result<std::unique_ptr<FullDisk>> FullDisk::Mount(const std::string& folder, uint64_t bytes) {
  std::unique_ptr<FullDisk> made(new FullDisk(folder));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(SysError("make", folder, ec.value()));
  // Told before it is mounted, so that a death from here on still
  // unmounts it (unmounting a folder that is no mount does nothing).
  WatchMount(folder);
  made->mounted_ = true;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return Fail(SysError("mount tmpfs on", folder, errno));
  }
  return made;
}

FullDisk::~FullDisk() {
  if (!mounted_) return;
  // A file the code under test left open keeps it busy: then it goes once
  // that is closed.
  if (::umount2(folder_.c_str(), 0) != 0 && errno == EBUSY) ::umount2(folder_.c_str(), MNT_DETACH);
  ForgetMount(folder_);
}

Result<void> FullDisk::Fill() {
  int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", filler(), errno));
  const std::string block(64 << 10, 'f');
  // Short writes take the last bytes; the write after them finds none.
  for (;;) {
    if (::write(fd, block.data(), block.size()) >= 0) continue;
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == ENOSPC) return Ok();
    return Fail(SysError("write", filler(), e));
  }
}

void FullDisk::Drain() { ::unlink(filler().c_str()); }

}  // namespace holvane::testsupport
