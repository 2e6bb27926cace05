#include "shell/app.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client/client.h"
#include "bridge_client/spawned_child.h"
#include "shell/app_context.h"
#include "shell/commands.h"
#include "shell/constants.h"
#include "shell/deep_link.h"
#include "shell/file_dialog.h"
#include "shell/global_shortcuts.h"
#include "shell/instance.h"
#include "shell/main_thread.h"
#include "shell/opener.h"
#include "shell/origin.h"
#include "shell/page_assets.h"
#include "shell/scheme.h"
#include "shell/transport.h"
#include "shell/updater_commands.h"
#include "shell/window.h"
#include "shell/window_controls.h"
#include "updater/constants.h"
#include "updater/service.h"

namespace holvane::desktop {

namespace {

// Automation lets WebDriver drive the real window; only test builds have it,
// and only a start with this argument turns it on.
constexpr std::string_view kAutomationArg = "--automation";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(kFatalExitStatus);
}

// Builds the context on a thread of its own with an 8 MiB stack, and waits
// for it.
AppContext buildContextOnThread() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  bool made = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* data) -> void* {
                    pthread_setname_np(pthread_self(), "gen-app-context");
                    static_cast<Job*>(data)->result = BuildAppContext();
                    return nullptr;
                  },
                  &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::string cause = job.result ? ": " + job.result->error().Text() : "";
    fatal("the generated application context failed during its creation" + cause);
  }
  return std::move(**job.result);
}

std::vector<Origin> pageOrigins(const AppContext& context) {
  std::vector<Origin> origins;
  if (auto own = OriginOf(AppOrigin() + "/")) origins.push_back(*own);
  if (context.devURL) {
    if (auto dev = OriginOf(*context.devURL)) origins.push_back(*dev);
  }
  return origins;
}

// Everything the running application holds; it lives until the process
// ends.
class Shell {
 public:
  Shell(AppContext context, bool automation, const std::vector<std::string>& args)
      : context_(std::move(context)),
        origins_(pageOrigins(context_)),
        deepLinks_(context_.deepLinkSchemes),
        automation_(automation),
        // Empty: no child runs until the first bridge_call.
        bridge_(BridgeClient::Create(SpawnLauncher::BesideExecutable(context_.externalProgram))),
        updates_(newUpdateService(context_)) {
    deepLinks_.Take(args);
    addCommands();
    // The restarted program is started the way this one was, without the
    // link it may have been opened with (that was handled already).
    std::vector<std::string> restartArgs{args.empty() ? std::string(updater::kDesktopProgram) : args[0]};
    if (automation_) restartArgs.emplace_back(kAutomationArg);
    AddRestartCommand(commands_, std::move(restartArgs));
    // While the web context and the view are made and the web process
    // starts, the page's files are inflated for its first requests (a
    // development build loads its page from elsewhere).
    if (!context_.devURL) inflating_ = InflatePageAssetsAhead();
    webContext_ = newWebContext();
    contentManager_ = webkit_user_content_manager_new();
    transport_ = std::make_unique<Transport>(contentManager_, origins_, commands_);
    view_ = newView();
    transport_->SetView(view_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    // The load starts the web process, the longest step of the start-up:
    // the window and the services around it are made while it starts.
    webkit_web_view_load_uri(view_, context_.StartURL().c_str());
    window_ = CreateMainWindow(context_, view_);
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    windowControls_ = std::make_unique<WindowControls>(window_, view_, *transport_);
    windowControls_->AddCommands(commands_);
    fileDialog_ = std::make_unique<FileDialog>(window_, chosenFiles_);
    fileDialog_->AddCommands(commands_);
    shortcuts_ = std::make_unique<GlobalShortcuts>(*transport_);
    shortcuts_->AddCommands(commands_);
    ShowMainWindow(context_, window_, view_);
  }

  // A second start's arguments, on the main thread.
  void OnSecondInstance(const std::vector<std::string>& args) {
    if (auto link = deepLinks_.Take(args)) transport_->Notify("deep_link.opened", nlohmann::json::array({*link}));
    if (window_ != nullptr) PresentWindow(window_);
  }

 private:
  void addCommands() {
    // The page's one application command. Its writes and waits run on a
    // thread of their own (one per waiting call), never on the main thread;
    // the answer reaches the page on the main thread.
    commands_.Add("bridge_call", [this, bridge = bridge_](const nlohmann::json& args, Reply reply) {
      auto method = args.find("method");
      auto params = args.find("params");
      if (method == args.end() || !method->is_string()) {
        reply.Error("invalid arguments for bridge_call: method must be a text");
        return;
      }
      if (params == args.end()) {
        reply.Error("invalid arguments for bridge_call: params is required");
        return;
      }
      if (auto admitted = chosenFiles_.AdmitBridgeCall(method->get_ref<const std::string&>(), *params); !admitted) {
        reply.Error(admitted.error().Text());
        return;
      }
      std::thread([bridge, method = method->get<std::string>(), params = *params, reply = std::move(reply)]() mutable {
        auto result = bridge->Call(method, params);
        if (result) {
          reply.Result(*result);
        } else {
          reply.Error(result.error().Text());
        }
      }).detach();
    });
    AddUpdaterCommands(commands_, updates_, [this](std::string_view event, nlohmann::json payload) {
      // From the download's thread, in order, and before its answer (which
      // takes the same way to the main thread).
      RunOnMain(
          [this, event = std::string(event), payload = std::move(payload)] { transport_->Notify(event, payload); });
    });
    commands_.Add("deep_link.current", [this](const nlohmann::json&, Reply reply) {
      auto link = deepLinks_.HandToPage();
      reply.Result(link ? nlohmann::json::array({*link}) : nlohmann::json::array());
    });
    AddOpenerCommands(commands_);
  }

  WebKitWebContext* newWebContext() {
    std::string data = std::string(g_get_user_data_dir()) + "/" + std::string(kDataFolderName);
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + std::string(kDataFolderName);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* webContext = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    RegisterAppScheme(webContext, context_.contentSecurityPolicy);
#if HOLVANE_DESKTOP_TESTING
    if (automation_) {
      webkit_web_context_set_automation_allowed(webContext, TRUE);
      g_signal_connect(webContext, "automation-started", G_CALLBACK(onAutomationStarted), this);
    }
#endif
    return webContext;
  }

  WebKitWebView* newView() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context_.devURL.has_value());
    // The page copies invite links after it has waited for the invite, by
    // when the click's user gesture has passed; the view would refuse the
    // write then.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_,
                                                       "user-content-manager", contentManager_, "settings", settings,
                                                       "is-controlled-by-automation", automation_, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
    return view;
  }

  static std::shared_ptr<updater::UpdateService> newUpdateService(const AppContext& context) {
    updater::UpdaterSettings settings{
        .endpoint = context.updater.endpoint,
        .publicKey = context.updater.publicKey,
        .current = context.package.version,
        .platform = std::string(updater::kPlatform),
    };
    auto folder = ExecutableFolder();
    return std::make_shared<updater::UpdateService>(updater::Updater(std::move(settings), httpclient::DefaultClient()),
                                                    folder ? *folder : std::string("."));
  }

  // What the native side holds for a page dies with it (and with a new
  // page's load, onLoadChanged).
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->updates_->PageGone();
    self->deepLinks_.PageGone();
  }

  // Navigation of the view, or of any frame in it, stays on the page's own
  // origins; the page opens no windows.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Shell*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && self->origins_.Admits(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // A page that goes (a reload, as after signing out) takes its shortcuts
  // and its update handles with it: the next one registers and checks
  // anew. The links it was handed are spent; one that comes before the
  // next page asks is kept for it.
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* self = static_cast<Shell*>(data);
    self->shortcuts_->ReleaseAll();
    self->updates_->PageGone();
    self->deepLinks_.PageGone();
  }

#if HOLVANE_DESKTOP_TESTING
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "holvane-desktop");
    auto* self = static_cast<Shell*>(data);
    const Semver& v = self->context_.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
  }

  // The session drives the one view there is.
  static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view_;
  }
#endif

  AppContext context_;
  PageOrigins origins_;
  DeepLinks deepLinks_;
  bool automation_;
  std::shared_ptr<BridgeClient> bridge_;
  std::shared_ptr<updater::UpdateService> updates_;
  CommandTable commands_;
  // Inflates the page's files for its first requests (a few milliseconds).
  std::jthread inflating_;
  WebKitWebContext* webContext_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  std::unique_ptr<Transport> transport_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<WindowControls> windowControls_;
  // Files the user chose in the open dialog this session.
  ChosenFiles chosenFiles_;
  std::unique_ptr<FileDialog> fileDialog_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

}  // namespace

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
#if HOLVANE_DESKTOP_TESTING
  std::erase_if(args, [&](const std::string& arg) {
    if (arg != kAutomationArg) return false;
    automation = true;
    return true;
  });
#endif
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();

  auto start = StartInstance(DefaultInstanceOptions(), InstanceMessage{cwd, args});
  if (!start) fatal("single instance: " + start.error().Text());
  if (!start->server) return 0;

  AppContext context = buildContextOnThread();
  g_set_prgname("holvane-desktop");
  g_set_application_name(context.productName.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("error while running Holvane desktop: cannot open display");

  auto* shell = new Shell(std::move(context), automation, args);  // lives until the process ends
  start->server->Serve([shell](InstanceMessage message) {
    RunOnMain([shell, args = std::move(message.args)] { shell->OnSecondInstance(args); });
  });
  gtk_main();
  // Nothing native runs at the end: the bridge child's input closes with the
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace holvane::desktop
