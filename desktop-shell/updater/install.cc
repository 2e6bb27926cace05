/*
 * Installs in two passes over one list: the first writes every new program in full under a
 * temporary name, the second renames them into place. A failure in the first pass leaves the
 * installed files untouched, since no rename has run yet. An item's temp path marks a file still
 * to be removed on failure; an empty one means there is nothing to clean up.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sys_error.h"
#include "updater/constants.h"

namespace holvane::desktop::updater {

namespace {

// Programs are executable by everyone, like the ones the package replaces.
constexpr mode_t kProgramMode = 0755;

// A temporary file in `folder` holding `data`, executable and on disk.
Result<std::string> writeTemp(const std::string& folder, std::string_view name, const std::string& data) {
  // Same folder as the target, because rename cannot cross file systems. mkostemp replaces the six
  // X's in place, so `path` then holds the real name.
  std::string path = folder + "/." + std::string(name) + ".update-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create", path, errno));
  // The caller passes errno as an argument, so it is read before close and unlink can change it.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(SysError(op, path, err));
  };
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file readable and writable by its owner only; fchmod sets the mode
  // whatever the umask.
  if (::fchmod(fd, kProgramMode) != 0) return fail("chmod", errno);
  // The data must be on disk before the rename, or a crash could leave the program's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The descriptor is given up even when close fails, so `fail`, which would close it again, is
  // not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(SysError("close", path, err));
  }
  return path;
}

}  // namespace

Result<void> InstallPrograms(const std::string& folder, const PackagePrograms& programs) {
  struct Item {
    std::string_view name;
    const std::string& data;
    std::string temp;
  };
  std::vector<Item> items{{kBridgeProgram, programs.bridge, {}}, {kDesktopProgram, programs.desktop, {}}};
  auto removeTemps = [&] {
    for (auto& item : items) {
      if (!item.temp.empty()) ::unlink(item.temp.c_str());
    }
  };
  for (auto& item : items) {
    auto temp = writeTemp(folder, item.name, item.data);
    if (!temp) {
      removeTemps();
      return Fail("install update", temp.error());
    }
    item.temp = *temp;
  }
  for (auto& item : items) {
    std::string target = folder + "/" + std::string(item.name);
    if (::rename(item.temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      removeTemps();
      return Fail("install update", SysError("rename", target, err));
    }
    // The temporary name is gone now; clearing it keeps removeTemps from unlinking it after a
    // later failure.
    item.temp.clear();
  }
  // The renames themselves reach the disk with the folder.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: both programs are already in place, so a folder that cannot be opened or synced
  // does not fail the install.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

}  // namespace holvane::desktop::updater
