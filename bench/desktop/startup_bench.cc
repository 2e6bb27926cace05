// holvane-desktop-startup-bench: how long holvane-desktop takes to start,
// beside the least a WebKitGTK program does (holvane-bare-webview), on one
// X display, in one run.
//
// The two programs start in turn, cold and warm alternated: a cold start
// gets a home of its own that nothing ran in (no WebKit caches, no local
// storage); a warm start reuses the home of an earlier start of the same
// program. Per start:
//   - visible: from exec to the first MapNotify of a top-level window,
//     seen through SubstructureNotify on the root window;
//   - interactive: from exec to the bare program's page message, and to
//     the stand-in bridge's receipt of auth.begin, which the page sends
//     once it knows the user is signed out;
//   - shown: from exec to the first screen's pixels on the display, read
//     back from the X server at one point of the window: the sign-in
//     screen's background, and the bare page's (a mark that no program
//     can reach early: the screen is drawn);
//   - resident memory at that moment: the program and the processes it
//     started (WebKit's), the bridge child left out;
//   - for holvane-desktop, where its interval goes: from exec to its bridge
//     child's connection (the page's first bridge_call starts the child).
// Medians and spread (min to max), and the ratios of the medians, with the
// load average before and after. Measures only; it never judges the
// figures. With -before, a second build of holvane-desktop (an earlier
// commit's, say) starts in the same turns and gets columns of its own, so
// that a change is measured beside what it changed, in one run.
//
// The stand-in bridge (fake-bridge.mjs, run by node) starts once and serves
// every start of holvane-desktop on a Unix socket; the shell's bridge child
// is holvane-bench-bridge-relay, which passes the lines through. A start
// thus pays for the exec of a small compiled child, as with the real
// bridge, and not for node's own start-up, which is no part of the shell.
//
//   holvane-desktop-startup-bench -bare <holvane-bare-webview>
//       -desktop <holvane-desktop> -bridge <fake-bridge.mjs>
//       -relay <holvane-bench-bridge-relay> [-starts 10]
//       [-before <another holvane-desktop>]
//
// DISPLAY names the X server (with a window manager); the benchmark script
// starts one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "bench/figures.h"
#include "testsupport/temp_dir.h"

// Last: Xlib defines Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using holvane::testsupport::TempDir;

namespace {

// Bounds one start; a start that reaches neither mark in this time failed.
constexpr auto kStartDeadline = std::chrono::seconds(60);
// How long a program gets to end on SIGTERM before SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(5);
// The stand-in bridge's log and the window's pixel are read this often
// while waiting.
constexpr int kPollMs = 2;
// How long after the interactive mark a start waits for its first screen
// to show before it counts without that figure.
constexpr auto kShownGrace = std::chrono::seconds(10);
// The point of the window read back for the shown mark: below the page's
// title bar (40 px) and left of the sign-in card (448 px wide, centred in
// a window at least 920 px wide), so that only the screen's background is
// there.
constexpr int kShownX = 60, kShownY = 300;
// What is there once the first screen is drawn, as 0xRRGGBB: the sign-in
// screen's background (the page theme's base-200), and the background of
// the bare program's page.
constexpr unsigned long kSignInBackground = 0x080b12;
constexpr unsigned long kBarePageBackground = 0x1d232a;
// How long the stand-in bridge gets to listen on its socket.
constexpr auto kStandInDeadline = std::chrono::seconds(30);

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figures {
  double visibleMs = 0, interactiveMs = 0;
  std::optional<double> shownMs;
  double rssMB = 0;
  // holvane-desktop only: when its bridge child connected to the stand-in.
  std::optional<double> bridgeMs;
};

enum class Program { kBare, kDesktop, kBefore };

// Parent pid and resident kilobytes of a process, from /proc.
std::optional<std::pair<pid_t, long>> procInfo(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  pid_t ppid = -1;
  long rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return std::make_pair(ppid, rss);
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (auto info = procInfo(pid)) children[info->first].push_back(pid);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  }
  return tree;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Resident memory of the tree below `root`, the bridge child (the program
// at `leftOut`) left out.
double treeRssMB(pid_t root, const std::string& leftOut) {
  long kb = 0;
  for (pid_t pid : processTree(root)) {
    if (exeOf(pid) == leftOut) continue;
    if (auto info = procInfo(pid)) kb += info->second;
  }
  return static_cast<double>(kb) / 1024.0;
}

// The X server's side: top-level windows mapped since the last drain, and
// the pixels of the one mapped last.
class MapWatcher {
 public:
  bool Open() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    // A window that went (the program ended) fails a read with an X error,
    // which would otherwise end this program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    return true;
  }
  ~MapWatcher() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  void Drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
    }
    mapped_ = 0;
  }
  // True when a top-level window that is not override-redirect (a menu, a
  // tooltip) was mapped; waits at most `ms`.
  bool WaitForMap(int ms) {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect) {
        mapped_ = e.xmap.window;
        return true;
      }
    }
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, ms);
    return false;
  }
  // The pixel at (x, y) of the window that WaitForMap saw, as 0xRRGGBB (a
  // true-colour screen), or nothing.
  std::optional<unsigned long> Pixel(int x, int y) {
    if (mapped_ == 0) return std::nullopt;
    XImage* image = XGetImage(display_, mapped_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

 private:
  Display* display_ = nullptr;
  Window mapped_ = 0;
};

struct Setup {
  // The copies of holvane-desktop (-desktop, -before) run from folders of
  // their own, the relay linked beside each.
  std::string bare, desktopCopy, beforeCopy;
  // The relay, resolved, and the stand-in's socket and log.
  std::string relay, socket, log;
};

// A home for one program: private folders as a user's session has them.
std::vector<std::string> homeEnv(const std::string& home) {
  for (const char* d : {"data", "config", "cache", "runtime", "tmp"}) fs::create_directories(home + "/" + d);
  fs::permissions(home + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  // A session bus nobody listens on, and no accessibility bus: without one
  // GLib starts a bus of its own for the display (dbus-launch), which
  // outlives the program.
  return {"HOME=" + home,
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_CACHE_HOME=" + home + "/cache",
          "XDG_RUNTIME_DIR=" + home + "/runtime",
          "TMPDIR=" + home + "/tmp",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-session-bus",
          "NO_AT_BRIDGE=1"};
}

// The "ts" of the first line in the stand-in bridge's log that holds
// `mark`.
std::optional<double> logTime(const std::string& log, std::string_view mark) {
  std::ifstream f(log);
  for (std::string line; std::getline(f, line);) {
    if (line.find(mark) == std::string::npos) continue;
    auto at = line.find("\"ts\":");
    if (at != std::string::npos) return std::stod(line.substr(at + 5));
  }
  return std::nullopt;
}

constexpr std::string_view kAuthBeginMark = "\\\"auth.begin\\\"";
constexpr std::string_view kConnectMark = "\"event\":\"connect\"";
constexpr std::string_view kListeningMark = "\"event\":\"listening\"";

void stopTree(pid_t pid) {
  std::vector<pid_t> tree = processTree(pid);
  for (pid_t p : tree) ::kill(p, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t p : tree) ::kill(p, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::optional<Figures> startOnce(const Setup& s, Program program, const std::string& home, MapWatcher& x) {
  std::vector<std::string> env = homeEnv(home);
  for (const char* keep : {"DISPLAY", "PATH", "LANG", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  // The stand-in appends to its log; a start reads only its own lines.
  fs::remove(s.log);
  std::string path = s.bare;
  if (program != Program::kBare) {
    path = program == Program::kDesktop ? s.desktopCopy : s.beforeCopy;
    env.push_back("HOLVANE_FAKE_BRIDGE_LISTEN=" + s.socket);
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  x.Drain();
  const double start = nowMs();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {path.data(), nullptr};
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  const unsigned long shownPixel = program == Program::kBare ? kBarePageBackground : kSignInBackground;
  std::optional<double> visible, interactive, shown, rss;
  std::string read;
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while ((!visible || !interactive || !shown) && std::chrono::steady_clock::now() < deadline) {
    if (!visible && x.WaitForMap(kPollMs)) visible = nowMs() - start;
    if (visible) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (visible && !shown && x.Pixel(kShownX, kShownY) == shownPixel) shown = nowMs() - start;
    if (interactive) continue;
    if (program == Program::kBare) {
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) read.append(buf, static_cast<size_t>(n));
      if (auto at = read.find("message "); at != std::string::npos && read.find('\n', at) != std::string::npos) {
        interactive = std::stod(read.substr(at + 8)) - start;
      }
    } else if (auto ts = logTime(s.log, kAuthBeginMark)) {
      interactive = *ts - start;
    }
    if (interactive) {
      // Memory as it stands at the interactive mark.
      rss = treeRssMB(pid, s.relay);
      deadline = std::min(deadline, std::chrono::steady_clock::now() + kShownGrace);
    }
  }
  std::optional<Figures> f;
  if (visible && interactive) {
    f = Figures{*visible, *interactive, shown, *rss, std::nullopt};
    if (auto ts = logTime(s.log, kConnectMark)) f->bridgeMs = *ts - start;
  }
  stopTree(pid);
  ::close(out[0]);
  return f;
}

struct Series {
  std::vector<double> visible, interactive, shown, rss, bridge;
  void Add(const Figures& f) {
    visible.push_back(f.visibleMs);
    interactive.push_back(f.interactiveMs);
    if (f.shownMs) shown.push_back(*f.shownMs);
    rss.push_back(f.rssMB);
    if (f.bridgeMs) bridge.push_back(*f.bridgeMs);
  }
};

// The stand-in bridge, serving s.socket until stopTree; its pid, or nothing
// when it did not listen in time.
std::optional<pid_t> startStandIn(const std::string& script, const std::string& scenario, const Setup& s) {
  std::ofstream(scenario) << R"({"include":[],"methods":{"auth.status":{"result":{"authenticated":false}},)"
                          << R"("auth.begin":{"result":null}}})";
  fs::remove(s.log);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOLVANE_FAKE_BRIDGE_SCENARIO", scenario.c_str(), 1);
    ::setenv("HOLVANE_FAKE_BRIDGE_LOG", s.log.c_str(), 1);
    ::setenv("HOLVANE_FAKE_BRIDGE_LISTEN", s.socket.c_str(), 1);
    ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + kStandInDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (logTime(s.log, kListeningMark)) return pid;
    if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopTree(pid);
  return std::nullopt;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string cell(const std::vector<double>& v) {
  if (v.empty()) return "no figures";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.1f (%.1f-%.1f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

double ratio(const std::vector<double>& of, const std::vector<double>& to) {
  double t = median(to);
  return t > 0 ? median(of) / t : 0.0;
}

// `before` is empty without -before.
void row(const char* what, const std::vector<double>& bare, const std::vector<double>& desktop,
         const std::optional<std::vector<double>>& before) {
  std::printf("  %-22s %-26s %-26s %5.2fx", what, cell(bare).c_str(), cell(desktop).c_str(), ratio(desktop, bare));
  if (before) std::printf("  %-26s %5.2fx", cell(*before).c_str(), ratio(*before, bare));
  std::printf("\n");
}

// A figure that only holvane-desktop has.
void desktopRow(const char* what, const std::vector<double>& desktop,
                const std::optional<std::vector<double>>& before) {
  std::printf("  %-22s %-26s %-26s", what, "-", cell(desktop).c_str());
  if (before) std::printf("         %-26s", cell(*before).c_str());
  std::printf("\n");
}

// Copies `program` into its own folder under `dir`, with the relay linked
// beside it as its bridge (holvane-desktop finds its bridge in its own
// folder, links resolved); the copy's path.
std::string placeDesktop(const TempDir& dir, const std::string& folder, const std::string& program,
                         const std::string& relay) {
  fs::create_directories(dir.Join(folder));
  std::string copy = dir.Join(folder + "/holvane-desktop");
  fs::copy_file(program, copy);
  fs::create_symlink(relay, dir.Join(folder + "/holvane-desktop-bridge"));
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bare, desktop, bridge, relay, before;
  int64_t starts = 10;
  holvane::FlagSet flags("holvane-desktop-startup-bench");
  flags.String("bare", &bare, "", "holvane-bare-webview");
  flags.String("desktop", &desktop, "", "holvane-desktop (release)");
  flags.String("bridge", &bridge, "", "the stand-in bridge program (fake-bridge.mjs)");
  flags.String("relay", &relay, "", "holvane-bench-bridge-relay, the shell's bridge child");
  flags.Int("starts", &starts, 10, "starts of each program, cold and warm each", 1, 100);
  flags.String("before", &before, "", "another build of holvane-desktop, measured beside it (optional)");
  flags.ParseOrExit(argc, argv);
  if (bare.empty() || desktop.empty() || bridge.empty() || relay.empty()) {
    std::fprintf(stderr, "holvane-desktop-startup-bench: -bare, -desktop, -bridge and -relay are required\n");
    return 2;
  }
  MapWatcher x;
  if (!x.Open()) {
    std::fprintf(stderr, "holvane-desktop-startup-bench: cannot open the display\n");
    return 1;
  }
  TempDir dir("hvbench");
  Setup s;
  s.bare = bare;
  s.relay = fs::canonical(relay).string();
  s.socket = dir.Join("bridge.sock");
  s.log = dir.Join("bridge.log");
  s.desktopCopy = placeDesktop(dir, "bin", desktop, s.relay);
  if (!before.empty()) s.beforeCopy = placeDesktop(dir, "bin-before", before, s.relay);
  const std::string loadBefore = holvane::bench::LoadAverage();
  std::optional<pid_t> standIn = startStandIn(bridge, dir.Join("scenario.json"), s);
  if (!standIn) {
    std::fprintf(stderr, "holvane-desktop-startup-bench: the stand-in bridge did not listen on %s\n", s.socket.c_str());
    return 1;
  }

  // The warm homes get one start first that is not counted.
  const std::string warmBare = dir.Join("warm-bare"), warmDesktop = dir.Join("warm-desktop"),
                    warmBefore = dir.Join("warm-before");
  if (!startOnce(s, Program::kBare, warmBare, x) || !startOnce(s, Program::kDesktop, warmDesktop, x) ||
      (!before.empty() && !startOnce(s, Program::kBefore, warmBefore, x))) {
    std::fprintf(stderr, "holvane-desktop-startup-bench: a first start failed\n");
    stopTree(*standIn);
    return 1;
  }
  Series bareCold, bareWarm, desktopCold, desktopWarm, beforeCold, beforeWarm;
  int failed = 0;
  for (int64_t i = 0; i < starts; ++i) {
    const std::string n = std::to_string(i);
    auto run = [&](Program p, const std::string& home, Series& into, bool cold) {
      auto f = startOnce(s, p, home, x);
      if (cold) fs::remove_all(home);
      if (f)
        into.Add(*f);
      else
        ++failed;
    };
    run(Program::kBare, dir.Join("cold-bare-" + n), bareCold, true);
    run(Program::kDesktop, dir.Join("cold-desktop-" + n), desktopCold, true);
    if (!before.empty()) run(Program::kBefore, dir.Join("cold-before-" + n), beforeCold, true);
    run(Program::kBare, warmBare, bareWarm, false);
    run(Program::kDesktop, warmDesktop, desktopWarm, false);
    if (!before.empty()) run(Program::kBefore, warmBefore, beforeWarm, false);
  }
  stopTree(*standIn);
  std::printf("desktop start-up, %lld starts of each, alternated; median (min-max); load average %s before, %s after\n",
              static_cast<long long>(starts), loadBefore.c_str(), holvane::bench::LoadAverage().c_str());
  std::printf("  %-22s %-26s %-26s %s", "", "bare web view", "holvane-desktop", "ratio");
  if (!before.empty()) std::printf("  %-26s %s", "before (-before)", "ratio");
  std::printf("\n");
  // The -before columns, or nothing.
  auto of = [&](const Series& series, std::vector<double> Series::*figure) {
    return before.empty() ? std::nullopt : std::optional<std::vector<double>>(series.*figure);
  };
  row("cold: visible ms", bareCold.visible, desktopCold.visible, of(beforeCold, &Series::visible));
  row("cold: interactive ms", bareCold.interactive, desktopCold.interactive, of(beforeCold, &Series::interactive));
  row("cold: shown ms", bareCold.shown, desktopCold.shown, of(beforeCold, &Series::shown));
  row("cold: resident MB", bareCold.rss, desktopCold.rss, of(beforeCold, &Series::rss));
  desktopRow("cold: bridge child ms", desktopCold.bridge, of(beforeCold, &Series::bridge));
  row("warm: visible ms", bareWarm.visible, desktopWarm.visible, of(beforeWarm, &Series::visible));
  row("warm: interactive ms", bareWarm.interactive, desktopWarm.interactive, of(beforeWarm, &Series::interactive));
  row("warm: shown ms", bareWarm.shown, desktopWarm.shown, of(beforeWarm, &Series::shown));
  row("warm: resident MB", bareWarm.rss, desktopWarm.rss, of(beforeWarm, &Series::rss));
  desktopRow("warm: bridge child ms", desktopWarm.bridge, of(beforeWarm, &Series::bridge));
  if (failed > 0)
    std::printf("  %d starts reached neither mark in %lld s\n", failed, static_cast<long long>(kStartDeadline.count()));
  return failed > 0 ? 1 : 0;
}
