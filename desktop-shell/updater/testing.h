// Test helpers of the updater's tests: minisign key pairs and signatures
// made at test time by the minisign program, update packages written with
// libarchive, and the update server publishing them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/encoding.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/update_server.h"
#include "updater/constants.h"
#include "updater/package_signature.h"
#include "updater/updater.h"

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

// The update server on loopback over TLS (the test CA: call
// TestCA::Shared().TrustForProcess() first), publishing latest.json for
// 0.1.0-beta.11 and its package, signed with `key`. A test scripts the
// files' routes for the faults.
class UpdateServer {
 public:
  static constexpr std::string_view kManifestName = "latest.json";
  static constexpr std::string_view kPackageName = "holvane-desktop-0.1.0-beta.11-linux-x86_64.tar.gz";
  static constexpr std::string_view kVersion = "0.1.0-beta.11";
  static inline const std::string kManifestPath = testsupport::UpdateServer::PathOf(kManifestName);

  explicit UpdateServer(const SigningKey& key) : key_(key) {
    package_ = ProgramsPackage("new desktop", std::string(200000, 'b'));
    ServeGood();
  }

  // The signed manifest and package of 0.1.0-beta.11.
  void ServeGood() {
    ServeManifest(std::string(kVersion), PackageURL(), key_.Sign(package_, TrustedComment(kPackageName, kVersion)));
    updates_.Publish(std::string(kPackageName), package_);
    server_.ClearScript("GET", PackagePath());
  }

  void ServeManifest(const std::string& version, const std::string& url, const std::string& signature) {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "fixes"},
        {"pub_date", "2025-05-01T12:00:00Z"},
        {"platforms", {{std::string(kPlatform), {{"url", url}, {"signature", signature}}}}},
    };
    updates_.Publish(std::string(kManifestName), manifest.dump());
    server_.ClearScript("GET", kManifestPath);
  }
  void ServeManifestReply(testsupport::Reply reply) { server_.Script("GET", kManifestPath, std::move(reply)); }
  void ServePackage(testsupport::Reply reply) { server_.Script("GET", PackagePath(), std::move(reply)); }

  std::string PackagePath() const { return testsupport::UpdateServer::PathOf(kPackageName); }
  std::string PackageURL() const { return server_.URL() + PackagePath(); }
  const std::string& Package() const { return package_; }
  testsupport::HttpServer& Server() { return server_; }

  UpdaterSettings Settings(const std::string& current = "0.1.0-beta.10") const {
    return {.endpoint = server_.URL() + kManifestPath,
            .publicKey = key_.Configured(),
            .current = *ParseSemver(current),
            .platform = std::string(kPlatform)};
  }

 private:
  const SigningKey& key_;
  testsupport::HttpServer server_;
  testsupport::UpdateServer updates_{server_, {}};
  std::string package_;
};

}  // namespace holvane::desktop::updater::testing
