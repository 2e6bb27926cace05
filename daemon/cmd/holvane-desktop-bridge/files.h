// Room files: a local file uploaded into a room, and a room's file
// downloaded into the user's download folder. File contents stream between
// the disk and the connection and are never held whole.
//
// Both use the stored access token as it is (no device-token trade) and
// the bridge's fileHTTP client, each transfer under its own time limit.
// Uploads start at the service API, which says where the bytes go: its own
// storage ("r2": a path on the service URL, with the bearer) or an absolute
// storage address (no bearer), finished by a call to the service when it
// names one. Downloads come from the service API, as the bytes or as
// {"url"} of a storage address (fetched without the bearer).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "holvane-desktop-bridge/bridge.h"
#include "holvane-desktop-bridge/methods.h"

namespace holvane::bridge {

// The bytes of one upload, from the first to the reply: a large file over a
// slow line still fits.
inline constexpr Duration kUploadTimeout = std::chrono::seconds(300);
// One download request including its whole body; a stalled storage fails
// rather than hold the request open.
inline constexpr Duration kDownloadTimeout = std::chrono::seconds(60);
// A download reply that names the storage address is small JSON.
inline constexpr size_t kMaxRedirectBytes = 1 << 20;
// The largest file a download saves (512 MiB): a longer body fails with
// kErrFileTooLarge and leaves no file.
inline constexpr uint64_t kMaxSavedFileBytes = 512ull << 20;
// Saved names keep at most their last this many bytes, well within the
// 255 bytes of a file name, room left for "-<file id>".
inline constexpr size_t kMaxSavedNameBytes = 180;
// A download is written to a hidden file of this name and a random end in
// the download folder, and given its name only once complete.
inline constexpr std::string_view kDownloadTempPrefix = ".holvane-download-";
// The name of a download whose given name leaves nothing: this and the id.
inline constexpr std::string_view kFallbackNamePrefix = "holvane-";

extern const Error kErrRoomAndPathRequired;  // "room_id and path required"
extern const Error kErrRoomAndFileRequired;  // "room_id and file_id required"
extern const Error kErrFileNotFound;         // "file not found": missing, not a file, or unreadable
// The start reply without an id, or an address that is not the service's
// own where it must be, or not http(s): nothing is sent.
extern const Error kErrUploadNotStarted;     // "upload could not be started"
extern const Error kErrUploadFailed;         // "upload failed": the bytes got no reply
extern const Error kErrDownloadFailed;       // "download failed": the request got no reply
extern const Error kErrDownloadUnavailable;  // "download unavailable": a redirect without a usable url
extern const Error kErrFileTooLarge;         // "file exceeds 512 MiB"

// files.upload: the local file at `path` into the room. Result {"file_id",
// "filename" (safeFilename of the file's name), "size_bytes"}.
Result<Value> uploadFile(Bridge& b, std::string_view roomID, std::string_view path);

// PUTs the first `size` bytes of the file at `path` to `url`, with
// "Authorization: Bearer <token>" when `token` is not empty, within
// kUploadTimeout: kErrFileNotFound when it cannot be opened,
// kErrUploadFailed without a reply, "upload failed (<status>)" for a
// refusal.
Result<void> putFile(Bridge& b, const std::string& url, std::string_view token, const std::string& path, uint64_t size);

// files.download: the room's file into downloadsDir, under safeFilename
// of `fileName` (or "holvane-<id>"), else "<stem>-<id><ext>"; never over
// an existing file. Result {"saved_path"}.
Result<Value> downloadFile(Bridge& b, std::string_view roomID, std::string_view fileID, std::string_view fileName);

// `name` as a file name of the download folder: "/" and "\" as "_"; the
// C0 and C1 control characters (NUL and DEL among them) and the
// bidirectional controls (U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) deleted; blanks at the ends and leading dots deleted; and at
// most its last kMaxSavedNameBytes bytes, without a character cut in two
// at the start. It never starts with a dot.
std::string safeFilename(std::string_view name);

// Downloads in $HOME when it has no folder Downloads, and in the system's
// temporary folder without a home.
std::string downloadsDir();

}  // namespace holvane::bridge
