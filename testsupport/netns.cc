/*
 * Makes and removes network namespaces and the veth links between them by running `ip`, and runs
 * code inside them on threads of their own. NetnsLab records each namespace and hosts folder it
 * makes, and its destructor works from those records. RunInNetns needs only a namespace's name,
 * and picks up the hosts file that SetHosts wrote for it, if there is one.
 */
#include "testsupport/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/private_file.h"
#include "base/sys_error.h"
#include "testsupport/programs.h"
#include "testsupport/reaper.h"

namespace holvane::testsupport {

namespace {
constexpr const char* kIp = kIpProgram;

// Where `ip netns exec` finds a namespace's own files for /etc.
std::string etcDir(const std::string& ns) { return "/etc/netns/" + ns; }

// The namespace's hosts file over /etc/hosts for the calling thread and
// the threads it starts, in a mount namespace of their own; the rest of
// the process keeps the host's. Nothing when the namespace has none.
Result<void> useHostsOf(const std::string& ns) {
  const std::string hosts = etcDir(ns) + "/hosts";
  if (::access(hosts.c_str(), F_OK) != 0) return Ok();
  // Unsharing affects the calling thread alone, so this must run on a thread that ends afterwards,
  // as RunInNetns provides.
  if (::unshare(CLONE_NEWNS) != 0) return Fail(SysError("unshare mounts", "", errno));
  // What is mounted here from now on stays here.
  if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return Fail(SysError("mount", "/", errno));
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return Fail(SysError("bind", hosts, errno));
  }
  return Ok();
}
}  // namespace

bool HaveRoot() { return ::geteuid() == 0 && ::access(kIp, X_OK) == 0; }

NetnsLab::NetnsLab(std::string tag) : tag_(std::move(tag)) {
  // Labs that live at the same time in one process get different names.
  static std::atomic<unsigned> labs{0};
  // The first lab keeps its bare tag, the second becomes "hn1" and so on. At most two digits are
  // added to keep names short: "hn99", "v10a" and a seven-digit pid fill the 15 characters of an
  // interface name exactly.
  if (unsigned n = labs++ % 100; n > 0) tag_ += std::to_string(n);
}

NetnsLab::~NetnsLab() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    // A namespace is forgotten only once it is really deleted; otherwise it stays registered from
    // WatchNetns.
    if (RunCommand(kIp, {"netns", "del", *it})) ForgetNetns(*it);
  }
  for (const auto& dir : hostsDirs_) {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which a destructor must not let
    // out.
    std::filesystem::remove_all(dir, ec);
  }
}

std::string NetnsLab::Name(const std::string& name) const { return tag_ + name + std::to_string(::getpid()); }

Result<std::string> NetnsLab::Add(const std::string& name) {
  std::string ns = Name(name);
  if (auto r = RunCommand(kIp, {"netns", "add", ns}); !r) return Fail(r.error());
  // Recorded before the next step that can fail, so the destructor removes the namespace even when
  // its loopback does not come up.
  made_.push_back(ns);
  WatchNetns(ns);
  if (auto r = Ip(ns, {"link", "set", "lo", "up"}); !r) return Fail(r.error());
  return ns;
}

Result<NetnsLab::LinkEnds> NetnsLab::Link(const std::string& nsA, const std::string& addrA, const std::string& nsB,
                                          const std::string& addrB) {
  // Counted up even when the link then fails, so no name is used twice within a lab; the first
  // pair is "v0a" and "v0b" between tag and pid.
  std::string n = std::to_string(links_++);
  std::string a = Name("v" + n + "a"), b = Name("v" + n + "b");
  // Both ends are created right in their namespaces and never appear in the caller's.
  if (auto r = RunCommand(kIp, {"link", "add", a, "netns", nsA, "type", "veth", "peer", "name", b, "netns", nsB}); !r) {
    return Fail(r.error());
  }
  for (const auto& [ns, dev, addr] : {std::tuple{nsA, a, addrA}, std::tuple{nsB, b, addrB}}) {
    // An empty address leaves that end without one, as a bridge port needs.
    if (!addr.empty()) {
      if (auto r = Ip(ns, {"addr", "add", addr, "dev", dev}); !r) return Fail(r.error());
    }
    if (auto r = Ip(ns, {"link", "set", dev, "up"}); !r) return Fail(r.error());
  }
  return LinkEnds{a, b};
}

Result<void> NetnsLab::WaitUp(const std::string& ns, const std::string& dev, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto shown = Ip(ns, {"-o", "link", "show", "dev", dev});
    if (!shown) return Fail(shown.error());
    // This is the operational state, which needs a carrier; the UP among the flags in angle
    // brackets only says that the device was switched on. The state is looked at before the
    // deadline, so even a zero timeout asks once.
    if (shown->out.find(" state UP ") != std::string::npos) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Error(dev + " in " + ns + " is not up"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<CommandOutput> NetnsLab::Ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-n", ns};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(kIp, all);
}

Result<CommandOutput> NetnsLab::Exec(const std::string& ns, const std::string& path,
                                     const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> all = {"netns", "exec", ns, path};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(kIp, all, input);
}

Result<void> NetnsLab::SetHosts(const std::string& ns, const std::string& text) {
  std::string dir = etcDir(ns);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("make {}: {}", dir, ec.message());
  // A second call for the same namespace rewrites the file but lists the folder only once.
  if (std::find(hostsDirs_.begin(), hostsDirs_.end(), dir) == hostsDirs_.end()) hostsDirs_.push_back(dir);
  return WritePrivateFile(dir + "/hosts", text);
}

// setns moves just the calling thread, so a fresh one enters and ends there while the caller keeps
// its own network. Sockets that fn opens stay in the namespace after the thread is gone. The
// result tells only whether fn was run, so fn reports through what it captures; it must not throw,
// as an exception leaving the thread ends the process.
Result<void> RunInNetns(const std::string& ns, const std::function<void()>& fn) {
  Result<void> entered = Ok();
  std::thread t([&] {
    std::string path = "/var/run/netns/" + ns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      entered = Fail(SysError("open", path, errno));
      return;
    }
    int rc = ::setns(fd, CLONE_NEWNET);
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      entered = Fail(SysError("setns", path, err));
      return;
    }
    if (entered = useHostsOf(ns); !entered) return;
    fn();
  });
  t.join();
  return entered;
}

}  // namespace holvane::testsupport
