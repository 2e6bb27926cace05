// Files only their owner may read: key files, tokens, credentials.
// Folders are made 0700, files 0600, and an existing file's mode is forced
// back to 0600 whenever it is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane {

// Creates `dir` and any missing parents with mode 0700 (existing folders
// keep their mode).
Result<void> MakePrivateDirs(const std::filesystem::path& dir);

// Writes `data` in place: created 0600 when missing, truncated otherwise,
// mode forced to 0600. A write that fails (a full disk) leaves the file
// empty or cut short; a file that must survive one (a token, a key) goes
// through ReplacePrivateFile or CreatePrivateFileExclusive.
Result<void> WritePrivateFile(const std::filesystem::path& path, std::string_view data);

// Replaces the file through a temporary file in the same folder and a
// rename, so readers see the old or the new content, never a part.
Result<void> ReplacePrivateFile(const std::filesystem::path& path, std::string_view data);

// Creates the file with `data` only if nothing exists at `path`. The content
// is written to a temporary file first and linked into place, so a racing
// process sees either no file or the whole of the winner's. True when this
// call created the file, false when one was there already.
Result<bool> CreatePrivateFileExclusive(const std::filesystem::path& path, std::string_view data);

// Returned (as the cause) by ReadWholeFile for a FIFO, a socket or a
// device in the place of a file.
extern const Error kErrNotRegularFile;  // "not a regular file"

// The whole file. Only a regular file is read: anything else (a FIFO that
// would block the caller, a device that never ends) is refused at once, and
// a folder fails as "read <path>: is a directory".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes all of `data` to `fd`, across short writes and interruptions;
// a failure names `path` ("write <path>: ...").
Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path);

}  // namespace holvane
