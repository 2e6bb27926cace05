// Test helpers of the updater's tests: minisign key pairs and signatures
// made at test time by the minisign program, and update packages written
// with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/encoding.h"
#include "testsupport/temp_dir.h"

namespace holvane::desktop::updater::testing {

inline const std::string kMinisign = "/usr/bin/minisign";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A key pair without a password, in a folder of its own.
class SigningKey {
 public:
  SigningKey() {
    auto made = RunCommand(kMinisign, {"-G", "-W", "-p", dir_.Join("key.pub"), "-s", dir_.Join("key.sec")});
    EXPECT_TRUE(made) << made.error().Text();
  }

  std::string PublicKeyFile() const { return ReadFile(dir_.Join("key.pub")); }
  // The configuration's form.
  std::string Configured() const { return Base64Encode(PublicKeyFile()); }

  // The .minisig text of `data` with `trustedComment`; `legacy` signs the
  // data itself instead of its digest.
  std::string Sign(std::string_view data, const std::string& trustedComment, bool legacy = false) const {
    std::string file = dir_.Join("signed");
    WriteFile(file, data);
    std::vector<std::string> args{"-S", "-s", dir_.Join("key.sec"), "-m", file, "-t", trustedComment};
    if (legacy) args.push_back("-l");
    auto signed_ = RunCommand(kMinisign, args);
    EXPECT_TRUE(signed_) << signed_.error().Text();
    return ReadFile(file + ".minisig");
  }

 private:
  testsupport::TempDir dir_{"hvsig"};
};

// One entry of a package written by WritePackage.
struct Entry {
  std::string name;
  std::string data;
  // AE_IFREG, AE_IFDIR, AE_IFLNK (data is the link's target).
  unsigned type = AE_IFREG;
  // Written as a hard link to this name.
  std::string hardlinkTo = {};
};

inline std::string WritePackage(const std::vector<Entry>& entries) {
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (!e.hardlinkTo.empty()) {
      archive_entry_set_hardlink(entry, e.hardlinkTo.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.data.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.hardlinkTo.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The two programs, as a real package holds them.
inline std::string ProgramsPackage(const std::string& desktop = "desktop program",
                                   const std::string& bridge = "bridge program") {
  return WritePackage({{"holvane-desktop", desktop}, {"holvane-desktop-bridge", bridge}});
}

}  // namespace holvane::desktop::updater::testing
