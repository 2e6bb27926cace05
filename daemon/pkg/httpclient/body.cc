#include "httpclient/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace holvane::httpclient {

namespace {

class BytesReader : public BodyReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

class BytesBodyImpl : public Body {
 public:
  explicit BytesBodyImpl(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  std::optional<uint64_t> Size() const override { return data_->size(); }
  Result<std::unique_ptr<BodyReader>> Open() const override { return std::make_unique<BytesReader>(data_); }

 private:
  std::shared_ptr<const std::string> data_;
};

// An open file, closed when the body and its last reader are gone.
struct OpenFile {
  int fd = -1;
  std::string path;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

class FileReader : public BodyReader {
 public:
  FileReader(std::shared_ptr<const OpenFile> file, uint64_t size) : file_(std::move(file)), size_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - offset_));
    if (want == 0) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(file_->fd, buf.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("read", file_->path, errno));
      if (n == 0) return Failf("read {}: file ended after {} of {} bytes", file_->path, offset_, size_);
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

 private:
  std::shared_ptr<const OpenFile> file_;
  uint64_t size_;
  uint64_t offset_ = 0;
};

class FileBodyImpl : public Body {
 public:
  FileBodyImpl(std::shared_ptr<const OpenFile> file, uint64_t size) : file_(std::move(file)), size_(size) {}
  std::optional<uint64_t> Size() const override { return size_; }
  Result<std::unique_ptr<BodyReader>> Open() const override { return std::make_unique<FileReader>(file_, size_); }

 private:
  std::shared_ptr<const OpenFile> file_;
  uint64_t size_;
};

}  // namespace

Result<std::shared_ptr<const Body>> FileBody(const std::filesystem::path& path, uint64_t size) {
  auto file = std::make_shared<OpenFile>();
  file->path = path.string();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return Fail(SysError("open", file->path, errno));
  return std::make_shared<FileBodyImpl>(std::move(file), size);
}

Result<void> ReplySink::Begin(int, const Headers&) { return Ok(); }

std::shared_ptr<const Body> BytesBody(std::string data) { return std::make_shared<BytesBodyImpl>(std::move(data)); }

Result<bool> MemorySink::Write(std::string_view piece) {
  size_t room = limit_ - data_.size();
  if (piece.size() <= room) {
    data_.append(piece);
    return true;
  }
  data_.append(piece.substr(0, room));
  truncated_ = true;
  return false;
}

}  // namespace holvane::httpclient
