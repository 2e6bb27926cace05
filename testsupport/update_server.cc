#include "testsupport/update_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/private_file.h"
#include "testsupport/upgraded_connection.h"

namespace holvane::testsupport {

namespace asio = boost::asio;

namespace {

struct File {
  std::string bytes;
  std::string contentType;
};

// What the stand-ins answer for a path they do not know.
const File kNotFound{R"({"error":"not found"})", "application/json"};

std::string contentTypeOf(std::string_view name) {
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".gz")) return "application/gzip";
  return "application/octet-stream";
}

// One answer written on its connection a piece at a time: the header with
// the first piece, then one piece per pause, then the end of the
// connection.
class PacedAnswer : public std::enable_shared_from_this<PacedAnswer> {
 public:
  // `status` as in a status line: "200 OK".
  PacedAnswer(std::shared_ptr<UpgradedConnection> conn, std::string_view status, const File& file, size_t piece,
              std::chrono::milliseconds every)
      : conn_(std::move(conn)), piece_(piece), every_(every), timer_(conn_->Executor()) {
    data_ = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + file.contentType +
            "\r\nContent-Length: " + std::to_string(file.bytes.size()) + "\r\nConnection: close\r\n\r\n";
    next_ = data_.size() + piece_;
    data_ += file.bytes;
  }

  void Write() {
    size_t end = std::min(next_, data_.size());
    conn_->AsyncWrite(asio::buffer(data_.data() + at_, end - at_), [self = shared_from_this(), end](auto ec, size_t) {
      if (ec) return self->conn_->Close();
      self->at_ = end;
      if (end == self->data_.size()) return self->conn_->AsyncShutdown([self] {});
      self->next_ = end + self->piece_;
      self->timer_.expires_after(self->every_);
      self->timer_.async_wait([self](auto ec) {
        if (ec) return self->conn_->Close();
        self->Write();
      });
    });
  }

 private:
  std::shared_ptr<UpgradedConnection> conn_;
  size_t piece_;
  std::chrono::milliseconds every_;
  asio::steady_timer timer_;
  std::string data_;
  size_t at_ = 0;
  size_t next_ = 0;  // where the piece being written ends
};

}  // namespace

struct UpdateServer::State {
  Options options;
  std::mutex mu;
  std::map<std::string, std::string> published;

  // The file a request's path names, or nothing.
  std::optional<File> find(std::string_view path) {
    std::string prefix = std::string(kPrefix) + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string name(path.substr(prefix.size()));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    {
      std::lock_guard lk(mu);
      if (auto it = published.find(name); it != published.end()) return File{it->second, contentTypeOf(name)};
    }
    if (options.root.empty()) return std::nullopt;
    std::filesystem::path file = std::filesystem::path(options.root) / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return std::nullopt;
    auto bytes = ReadWholeFile(file);
    if (!bytes) return std::nullopt;
    return File{std::move(*bytes), contentTypeOf(name)};
  }
};

UpdateServer::UpdateServer(HttpServer& server, Options options) : server_(server), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.root.empty()) route(std::string(kPrefix) + "/{file}");
}

void UpdateServer::Publish(const std::string& name, std::string bytes) {
  {
    std::lock_guard lk(state_->mu);
    state_->published[name] = std::move(bytes);
  }
  route(PathOf(name));
}

std::string UpdateServer::BaseURL() const { return server_.URL() + std::string(kPrefix); }

std::string UpdateServer::PathOf(std::string_view name) { return std::string(kPrefix) + "/" + std::string(name); }

void UpdateServer::route(const std::string& pattern) {
  const Options& o = state_->options;
  if (o.paceBytes == 0) {
    server_.Handle("GET", pattern, [state = state_](const Request& req) {
      auto file = state->find(req.path);
      if (!file) return Reply{404, {{"Content-Type", kNotFound.contentType}}, kNotFound.bytes};
      return Reply{200, {{"Content-Type", file->contentType}}, std::move(file->bytes)};
    });
    return;
  }
  server_.HandleUpgrade("GET", pattern, [state = state_](const Request& req, std::shared_ptr<UpgradedConnection> conn) {
    auto file = state->find(req.path);
    const Options& o = state->options;
    if (!file) {
      std::make_shared<PacedAnswer>(conn, "404 Not Found", kNotFound, o.paceBytes, o.paceEvery)->Write();
    } else {
      std::make_shared<PacedAnswer>(conn, "200 OK", *file, o.paceBytes, o.paceEvery)->Write();
    }
  });
}

}  // namespace holvane::testsupport
