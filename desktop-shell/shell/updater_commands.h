// The page's updater and restart commands:
//
//   updater.check                       -> null or {rid, version}
//   updater.download {rid, channel}     -> {rid}; before it, the notices
//                                          "updater.download_progress"
//   updater.install {rid, bytes_rid}    -> null
//   resource.release {rid}              -> null
//   process.restart                     -> (the program starts anew)
//
// The network and disk work runs on a thread per call, never on the main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands.h"
#include "updater/service.h"

namespace holvane::desktop {

// Sends one notification to the page; callable from any thread.
using NotifyPage = std::function<void(std::string_view event, nlohmann::json payload)>;

void AddUpdaterCommands(CommandTable& commands, std::shared_ptr<updater::UpdateService> service, NotifyPage notify);

// `restartArgs`: the arguments the new program starts with (its path first).
void AddRestartCommand(CommandTable& commands, std::vector<std::string> restartArgs);

}  // namespace holvane::desktop
