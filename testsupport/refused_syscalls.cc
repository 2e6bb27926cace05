#include "testsupport/refused_syscalls.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "base/sys_error.h"

namespace holvane::testsupport {

std::vector<RefusedSyscall> NoDescriptorsLeft() {
  // Not pipe2: the sanitizers' runtime probes memory through a pipe.
  return {{SYS_epoll_create1, EMFILE}, {SYS_eventfd2, EMFILE}, {SYS_timerfd_create, EMFILE}, {SYS_socket, EMFILE}};
}

std::vector<RefusedSyscall> NoThreadsLeft() {
  // glibc makes a thread with clone3, and with clone where there is none.
  return {{SYS_clone3, EAGAIN}, {SYS_clone, EAGAIN}};
}

Result<void> RunWithRefusedSyscalls(const std::vector<RefusedSyscall>& refused, const std::function<void()>& fn) {
  // Load the call's number; for each refused one, if equal, return its
  // errno; else allow.
  std::vector<sock_filter> prog = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const auto& [nr, err] : refused) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(prog.size()), prog.data()};

  Result<void> installed = Ok();
  std::thread t([&] {
    // Without the right to raise privileges again, which a filter needs
    // unless the caller may administer the system; for this thread only.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      installed = Fail(SysError("prctl no_new_privs", "", errno));
      return;
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      installed = Fail(SysError("prctl seccomp", "", errno));
      return;
    }
    fn();
  });
  t.join();
  return installed;
}

}  // namespace holvane::testsupport
