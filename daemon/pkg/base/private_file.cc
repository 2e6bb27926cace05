/*
 * Reads whole files and writes files with owner-only access, returning system failures as errors
 * with the operation and path. WritePrivateFile works in place, while ReplacePrivateFile and
 * CreatePrivateFileExclusive first fill and sync a temporary file through writeTemporary, then
 * give it the final name by rename or link. WriteAll does the writing for all three. Parent
 * directories are not created by the writers; MakePrivateDirs has to run first where they may be
 * missing.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/sys_error.h"

namespace holvane {

namespace fs = std::filesystem;

// Loops because write may take fewer bytes than asked; the part taken is cut from the front. Empty
// data succeeds without a write. The descriptor stays open for the caller to close.
Result<void> WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {

// Writes `data` to a new 0600 file beside `path` and returns its name.
Result<fs::path> writeTemporary(const fs::path& path, std::string_view data) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(rd());
    // O_EXCL makes open fail if the name is taken, and the loop then draws another number. The
    // name stays in the directory of the target because rename and link cannot cross filesystems.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SysError("open", tmp.string(), errno));
    }
    auto written = WriteAll(fd, data, tmp);
    // Synced before the caller gives the file its final name, so that name does not point to data
    // still waiting to be written out.
    if (written && ::fsync(fd) != 0) written = Fail(SysError("sync", tmp.string(), errno));
    ::close(fd);
    if (!written) {
      ::unlink(tmp.c_str());
      return Fail(written.error());
    }
    return tmp;
  }
  return Fail(SysError("open", path.string() + ".tmp", EEXIST));
}

}  // namespace

Result<void> MakePrivateDirs(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir.string(), ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // The recursion ends at an empty parent ("a" has none) or at the root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (auto r = MakePrivateDirs(parent); !r) return r;
  }
  // EEXIST counts as done: another process may have made the directory since the stat, or the path
  // ends in a slash, as "a/b/" does, and the parent step made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir.string(), errno));
  return Ok();
}

Result<void> WritePrivateFile(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", path.string(), errno));
  // The mode given to open applies only to a file it creates, so an existing file is narrowed
  // here, before data goes in.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("chmod", path.string(), e));
  }
  auto written = WriteAll(fd, data, path);
  // A close error is reported only if writing succeeded; otherwise the earlier error is returned.
  if (::close(fd) != 0 && written) return Fail(SysError("close", path.string(), errno));
  return written;
}

Result<void> ReplacePrivateFile(const fs::path& path, std::string_view data) {
  auto tmp = writeTemporary(path, data);
  if (!tmp) return Fail(tmp.error());
  // rename swaps the name in one step, so a reader opening the path gets the old content or the
  // new, not a part.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail(SysError("rename", path.string(), e));
  }
  return Ok();
}

Result<bool> CreatePrivateFileExclusive(const fs::path& path, std::string_view data) {
  auto tmp = writeTemporary(path, data);
  if (!tmp) return Fail(tmp.error());
  // Unlike rename, link fails with EEXIST when the path exists, which makes the check and the
  // creation one step. False means that the existing file was left as it was.
  int rc = ::link(tmp->c_str(), path.c_str());
  // Saved because unlink may change errno. Removing the temporary name leaves the file reachable
  // under its new one.
  int e = errno;
  ::unlink(tmp->c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return Fail(SysError("link", path.string(), e));
}

const Error kErrNotRegularFile = Error::Named("not a regular file");

Result<std::string> ReadWholeFile(const fs::path& path) {
  // Opening a FIFO for reading waits for a writer, unless it is opened
  // without blocking; what it is is then checked before any read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path.string(), errno));
  struct stat st;
  // Asks the open descriptor, not the path, so the type checked belongs to the file that is read.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("stat", path.string(), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a directory for reading succeeds, so its error is set by hand.
    if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path.string(), EISDIR));
    return Fail(
        Error::WithCause(fmt::format("open {}: {}", path.string(), kErrNotRegularFile.Text()), kErrNotRegularFile));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path.string(), e));
    }
    // Zero bytes means the end of the file; the size from fstat is not relied on.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace holvane
