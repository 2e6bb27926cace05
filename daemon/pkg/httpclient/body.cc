#include "httpclient/body.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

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
