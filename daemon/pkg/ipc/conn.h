// An accepted or dialled IPC connection: one connected Unix stream socket,
// closed when the Conn goes away unless it was released to its next owner
// (gRPC takes the descriptor over).
#pragma once

namespace holvane::ipc {

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor away; the Conn is empty afterwards.
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace holvane::ipc
