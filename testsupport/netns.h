// Network namespaces for tests that need hosts of their own: each made with
// a name unique to the test process (it holds the pid, and a number of the
// lab when the process makes more than one), joined by veth pairs, and
// removed when the lab is destroyed, also after a failure, and by the
// reaper (reaper.h) when the process dies before that.
// Needs root; HaveRoot() tells a test whether to skip.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/result.h"

namespace holvane::testsupport {

bool HaveRoot();

class NetnsLab {
 public:
  // `tag` starts every name ("hvd" gives "hvdA1234" in the process's first
  // lab, "hvd1A1234" in its second); keep it short, as interface names hold
  // at most 15 characters.
  explicit NetnsLab(std::string tag);
  ~NetnsLab();  // deletes every namespace made (their interfaces go with them)
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // A new namespace "<tag><name><pid>" with its loopback up; returns its name.
  Result<std::string> Add(const std::string& name);
  // The interface names of a veth pair's two ends.
  struct LinkEnds {
    std::string a, b;
  };
  // A veth pair between two namespaces, each end up with its address
  // ("172.29.1.1/24"); an empty address leaves that end without one (to be
  // put on a bridge, say).
  Result<LinkEnds> Link(const std::string& nsA, const std::string& addrA, const std::string& nsB,
                        const std::string& addrB);
  // Waits until the interface `dev` in `ns` is operationally up: the kernel
  // drops what is sent on a link before that, for up to a second after it
  // was set up.
  Result<void> WaitUp(const std::string& ns, const std::string& dev, std::chrono::milliseconds timeout);
  // Runs `ip -n ns <args...>`.
  Result<CommandOutput> Ip(const std::string& ns, const std::vector<std::string>& args);
  // Runs the program `path` inside `ns` (through `ip netns exec`), with
  // `input` on its standard input.
  Result<CommandOutput> Exec(const std::string& ns, const std::string& path, const std::vector<std::string>& args,
                             const std::string& input = "");
  // A name unique to this lab and process, for an interface: "<tag><name><pid>".
  std::string Name(const std::string& name) const;
  // The namespace's /etc/hosts (/etc/netns/<ns>/hosts), for programs that
  // `ip netns exec` starts in it and for RunInNetns, from now on; removed
  // with the lab.
  Result<void> SetHosts(const std::string& ns, const std::string& text);

 private:
  std::string tag_;  // the given tag, and the lab's number when not the first
  std::vector<std::string> made_;
  std::vector<std::string> hostsDirs_;
  int links_ = 0;
};

// Runs `fn` on a new thread that has entered the namespace `ns`, and waits
// for it. Sockets, TUN devices and threads made there stay in `ns`, so
// objects built by `fn` keep working in it afterwards. When the namespace
// has a hosts file of its own (SetHosts), the thread sees it as /etc/hosts,
// as `ip netns exec` does, and so do the threads it starts (name lookups
// included). Fails when the namespace cannot be entered.
Result<void> RunInNetns(const std::string& ns, const std::function<void()>& fn);

}  // namespace holvane::testsupport
