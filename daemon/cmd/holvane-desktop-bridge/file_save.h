// Saving a download: the body streams into a hidden temporary file in the
// download folder, which gets its name only when the body is complete, by
// a hard link that never replaces an existing file, or, on a file system
// without hard links, by a rename over an empty file just made under that
// name with an exclusive create. So a half-written file never carries a
// visible name (not even when the bridge is killed), and two downloads of
// one name at once each end with their own file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::bridge {

class SavedDownload {
 public:
  // A new temporary file in `dir`, mode 0666 less the umask.
  static Result<std::unique_ptr<SavedDownload>> Create(const std::string& dir);
  // Closes and removes the temporary file, whatever became of it.
  ~SavedDownload();
  SavedDownload(const SavedDownload&) = delete;
  SavedDownload& operator=(const SavedDownload&) = delete;

  // Appends a piece; kErrFileTooLarge once the file would pass
  // kMaxSavedFileBytes.
  Result<void> Write(std::string_view piece);

  // Closes the file and names it safeFilename(`fileName`) (or
  // "holvane-<id>"), or, when that name is taken, "<stem>-<id><ext>"; the
  // full path it got. When both are taken, the second's error.
  Result<std::string> Finish(std::string_view fileName, std::string_view fileID);

 private:
  Result<void> placeAt(const std::string& path);

  SavedDownload(std::string dir, std::string tempPath, int fd)
      : dir_(std::move(dir)), tempPath_(std::move(tempPath)), fd_(fd) {}

  std::string dir_;
  std::string tempPath_;  // empty once renamed to its name
  int fd_;
  uint64_t written_ = 0;
};

}  // namespace holvane::bridge
