/*
 * Reads the package from memory one entry at a time and copies the two programs into strings,
 * writing nothing to disk. An entry's name, kind and uniqueness are checked before its data is
 * read, and the first refusal ends the whole unpacking. Whether both programs were there is known
 * only at the archive's end, so that check comes last.
 */
#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "updater/constants.h"

namespace holvane::desktop::updater {

namespace {

// Lets unique_ptr free the reader on each early return.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveError(archive* a) {
  // libarchive may have no message to give, and a std::string cannot be built from null.
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unreadable archive");
}

Result<std::string> readEntry(archive* a, std::string_view name, int64_t announced) {
  // The size is the header's claim. It is bounded before the reserve below, so a header announcing
  // a terabyte costs no memory; exactly 512 MiB still passes.
  if (announced < 0 || static_cast<uint64_t>(announced) > kProgramMaxBytes) {
    return Failf("{} is too large", name);
  }
  std::string data;
  data.reserve(static_cast<size_t>(announced));
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Failf("read {}: {}", name, archiveError(a));
    if (n == 0) break;
    // Counts the bytes really read and checks before appending, so `data` stays within the limit
    // whatever the header announced.
    if (data.size() + static_cast<size_t>(n) > kProgramMaxBytes) return Failf("{} is too large", name);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<PackagePrograms> UnpackPackage(std::string_view bytes) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Failf("update package: out of memory");
  // Only gzip and tar are enabled, so libarchive does not try its other formats on the bytes.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Failf("update package: {}", archiveError(a.get()));
  }
  PackagePrograms programs;
  bool haveDesktop = false, haveBridge = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Anything but a clean header is refused, including those libarchive would only warn about.
    if (rc != ARCHIVE_OK) return Failf("update package: {}", archiveError(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName != nullptr ? rawName : "";
    if (name.find('/') != std::string::npos) return Failf("update package: entry {:?} is not at the top", name);
    // A hard link can carry the type of a regular file, so the type check below would let it
    // through.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return Failf("update package: entry {:?} is a link", name);
    }
    if (archive_entry_filetype(entry) != AE_IFREG) return Failf("update package: entry {:?} is not a file", name);
    bool desktop = name == kDesktopProgram, bridge = name == kBridgeProgram;
    if (!desktop && !bridge) return Failf("update package: unexpected entry {:?}", name);
    bool& seen = desktop ? haveDesktop : haveBridge;
    // Without this a second entry of the same name would silently replace the first.
    if (seen) return Failf("update package: {} twice", name);
    seen = true;
    auto data = readEntry(a.get(), name, archive_entry_size(entry));
    if (!data) return Fail("update package", data.error());
    (desktop ? programs.desktop : programs.bridge) = std::move(*data);
  }
  // Reached only after every entry was accepted; an empty archive fails here.
  if (!haveDesktop) return Failf("update package: no {}", kDesktopProgram);
  if (!haveBridge) return Failf("update package: no {}", kBridgeProgram);
  return programs;
}

}  // namespace holvane::desktop::updater
