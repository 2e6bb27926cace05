// Where a request's body comes from and where a reply's body goes.
//
// The client moves bodies only through these two interfaces, so that a
// request body read from a file or a reply streamed to a file plugs in
// beside the in-memory forms here without a change to the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpclient/headers.h"

namespace holvane::httpclient {

// Reads one body from its start.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills up to buf.size() bytes; 0 at the end of the body.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A request body. Each transfer opens it afresh, so one request can be sent
// again (a retry after a new access token).
class Body {
 public:
  virtual ~Body() = default;
  // The length in bytes (sent as Content-Length), or nothing for a body
  // sent in chunks.
  virtual std::optional<uint64_t> Size() const = 0;
  virtual Result<std::unique_ptr<BodyReader>> Open() const = 0;
};

// A body held in memory.
std::shared_ptr<const Body> BytesBody(std::string data);

// The first `size` bytes of the file at `path`, sent with that length and
// never held whole. The file is opened here ("open <path>: ..."); each
// transfer reads it from its start. Bytes beyond `size` are not sent, and a
// file that ends before `size` (it shrank after its size was taken) fails
// the transfer rather than send a body shorter than announced.
Result<std::shared_ptr<const Body>> FileBody(const std::filesystem::path& path, uint64_t size);

// Takes a reply's body piece by piece as it arrives.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Called once the final reply's header has arrived, before its first
  // piece: the status and the header fields. An error ends the transfer
  // with that error, before its body is read.
  virtual Result<void> Begin(int status, const Headers& headers);
  // Takes the next piece. False stops the transfer: the rest of the body is
  // not read and the reply still succeeds. An error ends the transfer with
  // that error.
  virtual Result<bool> Write(std::string_view piece) = 0;
};

// Keeps the first `limit` bytes of the body in memory and reads no further.
class MemorySink : public ReplySink {
 public:
  explicit MemorySink(size_t limit) : limit_(limit) {}
  Result<bool> Write(std::string_view piece) override;

  std::string& Data() { return data_; }
  // True when the body went on past the limit.
  bool Truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string data_;
  bool truncated_ = false;
};

}  // namespace holvane::httpclient
