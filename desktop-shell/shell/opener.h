// Opens a web or mail link with the system's default handler (the user's
// browser, mail or telephone program), for the page's links and its
// "open in browser" actions.
//
// Only the schemes http, https, mailto and tel are opened: the URL is
// parsed and its scheme compared in lower case, so "HTTPS://x" opens and
// "https-evil:", "javascript:" or "file:" do not. The page cannot name the
// program to open with: a page that could would run any program it liked.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "shell/commands.h"

namespace holvane::desktop {

// The URL to hand to the default handler (its scheme in lower case), from
// the arguments of opener.open_url ({url}); fails with the refusal text.
Result<std::string> OpenableURL(const nlohmann::json& args);

// opener.open_url.
void AddOpenerCommands(CommandTable& commands);

}  // namespace holvane::desktop
