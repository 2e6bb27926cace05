/*
 * Builds a log writer over standard error, and over a file too when one is named, and installs it
 * as the last step, so a failure on the way leaves the process-wide writer as it was.
 */
#include "holvaned/runtime_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/private_file.h"
#include "base/sys_error.h"
#include "logging/destination.h"
#include "logging/level.h"
#include "logging/process_log.h"

namespace holvane::daemon {

namespace {

// The log is for the user and the administrators' group, never for others.
constexpr mode_t kLogFileMode = 0640;

}  // namespace

Result<void> configureRuntimeLogging(const std::string& component, const std::string& level, const std::string& format,
                                     const std::string& logFile) {
  auto min = logging::ParseLevel(level);
  if (!min) return Fail(min.error());

  std::vector<std::shared_ptr<logging::Destination>> outputs = {
      std::make_shared<logging::FdDestination>(2, "standard error")};
  if (!logFile.empty()) {
    if (auto made = MakePrivateDirs(std::filesystem::path(logFile).parent_path()); !made) {
      return Fail("create log directory", made.error());
    }
    // Kept open for the life of the process.
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return Fail("open log file", SysError("open", logFile, errno));
    // The mode passed to open applies only to a file it creates, and the umask can narrow it;
    // fchmod gives an existing file 0640 as well.
    if (::fchmod(fd, kLogFileMode) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail("chmod log file", SysError("chmod", logFile, e));
    }
    outputs.push_back(std::make_shared<logging::FdDestination>(fd, logFile));
  }
  // The tee is needed only when a file was added; standard error alone is used directly.
  std::shared_ptr<logging::Destination> dst =
      outputs.size() == 1 ? outputs[0] : std::make_shared<logging::TeeDestination>(outputs);
  auto writer = logging::Writer::New(dst, component, format, *min);
  if (!writer) return Fail(writer.error());
  logging::SetProcessWriter(std::move(*writer));
  return Ok();
}

}  // namespace holvane::daemon
