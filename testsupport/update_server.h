// The update server of the desktop application: the manifest latest.json
// and the update packages under /downloads/, as files.
//
// Files come from two places: those a test publishes (Publish, in memory),
// and the plain files directly in a folder (Options::root), read at each
// request, so that a test may write them after the server started (it
// needs the server's URL for the manifest first). A published file wins
// over the folder's of the same name. With a pace, every answer is written
// a piece at a time with a pause between two pieces, so that a download
// takes a while.
//
// A published file has a route of its own ("/downloads/latest.json"), which
// a test may script (a server error, a body cut short, a delay); the folder
// has the route "/downloads/{file}". Paced answers are written on the
// taken-over connection, so a route's Delay does not hold them back.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "testsupport/http_server.h"

namespace holvane::testsupport {

class UpdateServer {
 public:
  // Where the files are, below the server's URL.
  static constexpr std::string_view kPrefix = "/downloads";

  struct Options {
    // The folder served ("": none).
    std::string root{};
    // Set: answers go out `paceBytes` at a time, `paceEvery` apart.
    size_t paceBytes = 0;
    std::chrono::milliseconds paceEvery{0};
  };

  UpdateServer(HttpServer& server, Options options);
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Serves `bytes` as `name` from now on (a plain name, no "/").
  void Publish(const std::string& name, std::string bytes);

  // "https://127.0.0.1:<port>/downloads"
  std::string BaseURL() const;
  // The path of a file: "/downloads/<name>".
  static std::string PathOf(std::string_view name);

 private:
  // What the routes share; theirs too, so that a request still being
  // answered when the stand-in goes finds it.
  struct State;
  // Installs the route `pattern`, which serves the file its path names.
  void route(const std::string& pattern);

  HttpServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace holvane::testsupport
