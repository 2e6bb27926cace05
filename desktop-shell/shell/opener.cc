#include "shell/opener.h"

#include <gio/gio.h>

#include <array>
#include <memory>

#include "base/strings.h"

namespace holvane::desktop {

namespace {

// The opener's scope: the schemes of links meant for another program.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};

}  // namespace

Result<std::string> OpenableURL(const nlohmann::json& args) {
  for (const auto& [key, value] : args.items()) {
    if (key != "url") return Failf("opener.open_url takes a url alone, not \"{}\"", key);
  }
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return Failf("opener.open_url: url must be a text");
  const std::string& text = url->get_ref<const std::string&>();
  auto refused = [&] { return Failf("opener.open_url: not allowed to open {}", text); };
  if (text.find('\0') != std::string::npos) return refused();
  // Absolute URLs only: a relative one has no scheme to judge it by.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return refused();
  std::string scheme = ToLower(g_uri_get_scheme(uri));
  const char* host = g_uri_get_host(uri);
  bool hasHost = host != nullptr && host[0] != '\0';
  g_uri_unref(uri);
  bool openable = false;
  for (auto allowed : kOpenableSchemes) openable = openable || scheme == allowed;
  // A web link names the server it goes to.
  if ((scheme == "http" || scheme == "https") && !hasHost) openable = false;
  // The parser takes the scheme from the very start of the text.
  if (!openable || text.size() <= scheme.size() || ToLower(text.substr(0, scheme.size())) != scheme) {
    return refused();
  }
  // The handler is chosen by the scheme as given, so it goes in lower case.
  return scheme + text.substr(scheme.size());
}

void AddOpenerCommands(CommandTable& commands) {
  commands.Add("opener.open_url", [](const nlohmann::json& args, Reply reply) {
    auto url = OpenableURL(args);
    if (!url) {
      reply.Error(url.error().Text());
      return;
    }
    auto* pending = new Reply(std::move(reply));
    g_app_info_launch_default_for_uri_async(
        url->c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            reply->Result(nullptr);
          } else {
            reply->Error("opener.open_url: " + LowerFirstWord(error->message));
            g_error_free(error);
          }
        },
        pending);
  });
}

}  // namespace holvane::desktop
