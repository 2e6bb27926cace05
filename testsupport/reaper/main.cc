// holvane-test-reaper: ends what a test process started once that process
// has gone, however it went (a crash, SIGKILL, a time limit that killed it),
// when no destructor of its own ran. The test writes one line per change on
// the socket that is this program's standard input:
//
//   group <pid> <start>   a process group it started, led by <pid>, whose
//                         leader started at <start> (field 22 of its
//                         /proc/<pid>/stat)
//   ended <pid>           that group is over
//   netns <name>          a network namespace it made (/run/netns/<name>)
//   removed <name>        that namespace is gone
//   mount <folder>        a file system it mounted on <folder>, an absolute
//                         path
//   unmounted <folder>    that one is unmounted
//
// Once the socket closes (the test and every process that inherited its end
// are gone), every group still listed gets SIGKILL, then every mount still
// listed is detached (its programs are gone, so nothing holds it) and every
// namespace still listed is removed. A group whose leader's id now belongs to a process that
// started at another time is left alone: the id was free, so the group had
// no member any more, and the id is someone else's now.
//
// It leaves the test's session and process tree first, so that what ends
// the test (a terminal's interrupt, a runner killing the test's children)
// does not end it too before it has cleaned up, and the test's children are
// its own programs only. With -stay it stays the test's child (node closes
// a child's standard input once that child has exited, so a test in node
// starts it so, in a session of its own).
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testsupport/reaper/start_time.h"

namespace {

using holvane::testsupport::StartTimeOf;

constexpr const char* kNetnsDir = "/run/netns/";

// A name `ip netns add` could have made: no path of its own.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void endGroup(pid_t leader, const std::string& start) {
  std::string now = StartTimeOf(leader);
  if (!now.empty() && now != start) return;  // the id is another process's
  ::kill(-leader, SIGKILL);
  // A process listed that leads no group of its own (a desktop test's
  // stand-in) ends by its id.
  if (!now.empty()) ::kill(leader, SIGKILL);
}

// A folder as `mount` names it: absolute, nothing to resolve.
bool plainFolder(const std::string& folder) {
  return folder.size() > 1 && folder[0] == '/' && folder.find("/..") == std::string::npos;
}

void removeNetns(const std::string& name) {
  std::string path = kNetnsDir + name;
  ::umount2(path.c_str(), MNT_DETACH);
  ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Out of the test's session and process tree: the intermediate process
  // exits at once, and the test waits for it.
  if (argc < 2 || std::string(argv[1]) != "-stay") {
    if (pid_t pid = ::fork(); pid != 0) return pid > 0 ? 0 : 1;
  }
  ::setsid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);

  std::map<pid_t, std::string> groups;
  std::set<std::string> namespaces;
  std::set<std::string> mounts;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string what, name;
    words >> what;
    if (what == "group") {
      pid_t pid = 0;
      std::string start;
      if (words >> pid >> start && pid > 1) groups[pid] = start;
    } else if (what == "ended") {
      pid_t pid = 0;
      if (words >> pid) groups.erase(pid);
    } else if (what == "netns") {
      if (words >> name && plainName(name)) namespaces.insert(name);
    } else if (what == "removed") {
      if (words >> name) namespaces.erase(name);
    } else if (what == "mount") {
      if (words >> name && plainFolder(name)) mounts.insert(name);
    } else if (what == "unmounted") {
      if (words >> name) mounts.erase(name);
    }
  }
  for (const auto& [leader, start] : groups) endGroup(leader, start);
  for (const auto& folder : mounts) ::umount2(folder.c_str(), MNT_DETACH);
  for (const auto& name : namespaces) removeNetns(name);
  return 0;
}
