// The process-wide log: the one place every daemon log line goes through.
//
// Code logs bare messages ("IPC socket: /run/holvaned.sock"); the installed
// runtime log Writer redacts, rates, names and formats them. Before a writer
// is installed, messages go to standard error as they are.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/writer.h"

namespace holvane::logging {

// A log function handed to packages that log (relay manager, ICE, voice):
// it takes one bare message.
using LogFunc = std::function<void(std::string_view msg)>;

// Makes `w` the process-wide log output. Lines written before stay where
// they went.
void SetProcessWriter(std::shared_ptr<Writer> w);

// Logs one message (a line feed is added).
void Print(std::string_view msg);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// A LogFunc that writes to the process-wide log.
LogFunc ProcessLog();

}  // namespace holvane::logging
