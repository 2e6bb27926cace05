#include "holvane-desktop-bridge/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/private_file.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "holvane-desktop-bridge/files.h"
#include "holvane-desktop-bridge/params.h"

namespace holvane::bridge {

namespace fs = std::filesystem;

const Error kErrFileTooLarge = Error::Named("file exceeds 512 MiB");

namespace {

// Tries of a random temporary name before giving up.
constexpr int kTempNameAttempts = 100;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Characters no saved name keeps: the C0 and C1 control characters (DEL
// with them), which a terminal or a log that shows the name would act on,
// and the bidirectional controls, which make a name read other than it
// ends (U+202E and "fdp.exe" reads "exe.pdf").
bool isDroppedFromNames(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// `text` without those characters, each "/" and "\" as "_". A byte that is
// not UTF-8 stays as it is.
std::string withoutControls(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    int len = DecodeUtf8(text.substr(i), r);
    size_t n = len == 0 ? 1 : static_cast<size_t>(len);
    if (len == 0 || !isDroppedFromNames(r)) {
      if (r == '/' || r == '\\') {
        out += '_';
      } else {
        out.append(text.substr(i, n));
      }
    }
    i += n;
  }
  return out;
}

// The file id as part of a file name: without the characters of a path,
// and without the characters no saved name keeps (a NUL among them, which
// would end the name early).
std::string idPart(std::string_view fileID) { return withoutControls(pathSegment(fileID)); }

std::string randomSuffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; i++) out += kAlphabet[rd() % kAlphabet.size()];
  return out;
}

}  // namespace

std::string safeFilename(std::string_view name) {
  std::string out = withoutControls(name);
  // Blanks at the ends, leading dots (no hidden file, no ".."), and the cut
  // to the name's last bytes each can uncover what another one removes (a
  // cut that lands on a dot): repeated until the name stays as it is, so a
  // saved name never starts with a dot, whatever the name.
  for (;;) {
    size_t before = out.size();
    out = std::string(TrimUnicodeSpace(out));
    out.erase(0, std::min(out.find_first_not_of('.'), out.size()));
    if (out.size() > kMaxSavedNameBytes) {
      out.erase(0, out.size() - kMaxSavedNameBytes);
      // The cut may have split a character: its continuation bytes go too.
      size_t lead = 0;
      while (lead < out.size() && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80) lead++;
      out.erase(0, lead);
    }
    if (out.size() == before) return out;
  }
}

std::string downloadsDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? "/tmp" : tmp.string();
  }
  std::string downloads = (fs::path(home) / "Downloads").string();
  return isDirectory(downloads) ? downloads : std::string(home);
}

Result<std::unique_ptr<SavedDownload>> SavedDownload::Create(const std::string& dir) {
  for (int attempt = 0; attempt < kTempNameAttempts; attempt++) {
    std::string path = (fs::path(dir) / (std::string(kDownloadTempPrefix) + randomSuffix())).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<SavedDownload>(new SavedDownload(dir, path, fd));
    if (errno != EEXIST) return Fail(SysError("create", path, errno));
  }
  return Fail(SysError("create", (fs::path(dir) / kDownloadTempPrefix).string(), EEXIST));
}

SavedDownload::~SavedDownload() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

Result<void> SavedDownload::Write(std::string_view piece) {
  if (piece.size() > kMaxSavedFileBytes - written_) return Fail(kErrFileTooLarge);
  if (auto w = WriteAll(fd_, piece, tempPath_); !w) return w;
  written_ += piece.size();
  return Ok();
}

// The complete temporary file under `path`, never over a file that is
// there: a hard link where the file system has them (the name becomes ours
// or EEXIST, and the temporary file goes with the object). Where it has
// none (vfat, exFAT, many FUSE mounts), the name is claimed by an exclusive
// create, and the temporary file renamed over that empty claim of ours; a
// failed rename removes the claim. Either way the name never shows part of
// the body.
Result<void> SavedDownload::placeAt(const std::string& path) {
  if (::link(tempPath_.c_str(), path.c_str()) == 0) return Ok();
  if (int e = errno; e == EEXIST) return Fail(SysError("create", path, e));
  int claim = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (claim < 0) return Fail(SysError("create", path, errno));
  struct stat claimed;
  bool known = ::fstat(claim, &claimed) == 0;
  ::close(claim);
  if (::rename(tempPath_.c_str(), path.c_str()) == 0) {
    tempPath_.clear();  // moved: nothing is left to remove
    return Ok();
  }
  int e = errno;
  // Only the claim itself goes, not a file that took its place meanwhile.
  struct stat now;
  if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino &&
      now.st_size == 0) {
    ::unlink(path.c_str());
  }
  return Fail(SysError("rename", path, e));
}

Result<std::string> SavedDownload::Finish(std::string_view fileName, std::string_view fileID) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(SysError("close", tempPath_, errno));

  std::string id = idPart(fileID);
  std::string name = safeFilename(fileName);
  if (name.empty()) name = std::string(kFallbackNamePrefix) + id;
  size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string first = (fs::path(dir_) / name).string();
  std::string second = (fs::path(dir_) / (stem + "-" + id + ext)).string();
  auto placed = placeAt(first);
  if (placed) return first;
  if (ErrnoOf(placed.error()) != EEXIST) return Fail(placed.error());
  if (auto again = placeAt(second); !again) return Fail(again.error());
  return second;
}

}  // namespace holvane::bridge
