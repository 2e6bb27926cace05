/*
 * Keeps each secret in a file whose name is computed from service and user, so Set, Get and Delete
 * meet at the same file without an index. No lock is taken: each Set writes a temporary file of
 * its own and renames it over the target, so with several writers the last rename wins. A missing
 * entry is reported as kErrCredentialNotFound, and other failures keep their cause.
 */
#include "holvane-desktop-bridge/credential_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/sys_error.h"

namespace holvane::bridge {

namespace fs = std::filesystem;

namespace {

// Removes the temporary file on every way out, unless the rename took it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // To be called once the rename has succeeded. The empty path tells the destructor that nothing
  // is left to remove.
  void renamed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

fs::path FileCredentialStore::path(std::string_view service, std::string_view user) const {
  std::string input(service);
  // Without the separator, ("ab", "c") and ("a", "bc") would hash the same bytes and share one
  // file.
  input.push_back('\0');
  input.append(user);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // SHA-256 of a buffer in memory has no way to fail but a broken library.
    std::abort();
  }
  return dir_ / HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<void> FileCredentialStore::Delete(std::string_view service, std::string_view user) {
  fs::path file = path(service, user);
  if (::unlink(file.c_str()) == 0) return Ok();
  if (errno == ENOENT) return Fail(kErrCredentialNotFound);
  return Fail(SysError("remove", file.string(), errno));
}

Result<std::string> FileCredentialStore::Get(std::string_view service, std::string_view user) {
  auto content = ReadWholeFile(path(service, user));
  if (!content) {
    if (ErrnoOf(content.error()) == ENOENT) return Fail(kErrCredentialNotFound);
    return Fail(content.error());
  }
  std::string_view secret = TrimUnicodeSpace(*content);
  if (secret.empty()) return Fail(kErrCredentialNotFound);
  return std::string(secret);
}

Result<void> FileCredentialStore::Set(std::string_view service, std::string_view user, std::string_view password) {
  if (auto made = MakePrivateDirs(dir_); !made) return Fail("create credential directory", made.error());
  // Repeated on every write, because the folder may already exist with a wider mode.
  if (::chmod(dir_.c_str(), 0700) != 0) {
    return Fail("secure credential directory", SysError("chmod", dir_.string(), errno));
  }

  // The temporary file lies in the target's own folder, since rename cannot cross file systems.
  // mkostemp overwrites the six X's in place, so afterwards `name` holds the real path.
  std::string name = (dir_ / kCredentialTempPrefix).string() + "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail("create credential file", SysError("create", name, errno));
  // Guards only the path, not the descriptor, so each early return before the final close has to
  // close `fd` itself.
  TemporaryFile tmp(name);

  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Fail("secure credential file", SysError("chmod", tmp.path(), e));
  }
  std::string content(password);
  // Get trims this line feed off again.
  content.push_back('\n');
  auto written = WriteAll(fd, content, tmp.path());
  // On disk before the rename, so that a crash leaves the old secret or
  // the new one, never an empty file in its place.
  if (written && ::fsync(fd) != 0) written = Fail(SysError("sync", tmp.path(), errno));
  if (!written) {
    ::close(fd);
    return Fail("write credential", written.error());
  }
  // A write error may show up only at close, so it is checked before the new file replaces the old
  // one. The descriptor is not closed a second time on failure.
  if (::close(fd) != 0) return Fail("write credential", SysError("close", tmp.path(), errno));

  fs::path target = path(service, user);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    return Fail("store credential", SysError("rename", target.string(), errno));
  }
  tmp.renamed();
  return Ok();
}

}  // namespace holvane::bridge
