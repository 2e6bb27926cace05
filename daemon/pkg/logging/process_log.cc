#include "logging/process_log.h"

#include <unistd.h>

#include <mutex>

namespace holvane::logging {

namespace {

std::mutex& writerMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Writer>& installed() {
  static std::shared_ptr<Writer> w;
  return w;
}

}  // namespace

void SetProcessWriter(std::shared_ptr<Writer> w) {
  std::lock_guard lk(writerMu());
  installed() = std::move(w);
}

void Print(std::string_view msg) {
  std::string line(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lk(writerMu());
    w = installed();
  }
  if (w) {
    (void)w->Write(line);
    return;
  }
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

LogFunc ProcessLog() {
  return [](std::string_view msg) { Print(msg); };
}

}  // namespace holvane::logging
