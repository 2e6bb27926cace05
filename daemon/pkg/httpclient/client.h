// The one HTTP client of holvane, over libcurl.
//
// Every caller that talks HTTP (device enrolment, the daemon's control
// client, the bridge's service API calls, uploads, downloads, the updater)
// goes through Client::Do, which holds the rules for all of them:
//   - only http and https URLs; anything else fails before a connection;
//   - redirects are never followed: a 3xx is returned as a reply, so a
//     bearer token never follows a redirect to another host;
//   - a header name that is not a token, or a value holding CR, LF or NUL,
//     is refused before anything is sent;
//   - TLS certificates and host names are always verified, against the
//     system's CA bundle or, when SSL_CERT_FILE is set, the certificates in
//     that file alone;
//   - the caller's Context ends a running transfer promptly, and the
//     client's own time limit (when set) bounds each transfer;
//   - the caller chooses how much of the reply body to keep.
//
// Failures read as a cause, naming the request: `Post "https://host/path":
// connect 127.0.0.1:443: connection refused`. A transfer ended by the
// context carries kErrCanceled or kErrDeadlineExceeded as its cause. A
// failure after the reply's header arrived carries FailedAfterHeader, so
// that a caller can tell "the server never answered" from "its answer
// broke off".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/body.h"
#include "httpclient/headers.h"

namespace holvane::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::shared_ptr<const Body> body;  // none: no body
};

// A request for `method` and `url` with an optional body, after checking
// that the method is a token and the URL parses: `parse "x": ...` otherwise.
Result<Request> NewRequest(std::string method, std::string url, std::shared_ptr<const Body> body = nullptr);

// Where a request to `url` goes, as the client reads the URL: the scheme,
// host and port, lower-cased, with the scheme's default port filled in
// ("https://example.com:443"). Two URLs with the same origin reach the same
// server. Fails like NewRequest when the URL does not parse.
Result<std::string> RequestOrigin(const std::string& url);

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;        // empty when the body went to a ReplySink
  bool truncated = false;  // the body went on past the caller's limit
};

// The detail of a transfer that failed after the reply's header had
// arrived (the body cut short, the time limit or the context while it was
// read, a sink's error): the server did answer, with `status`. Find it with
// err.As<FailedAfterHeader>().
struct FailedAfterHeader {
  int status = 0;
};

struct ClientOptions {
  // Limit of each whole transfer, from connecting to the last body byte;
  // zero for none beyond the caller's context.
  Duration timeout{0};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends `req` and keeps at most `maxBody` bytes of the reply body: once
  // more arrives, the rest is not read and the reply is marked truncated.
  Result<Reply> Do(const Context& ctx, const Request& req, size_t maxBody) const;

  // Sends `req` and hands the reply body to `sink` as it arrives.
  Result<Reply> Do(const Context& ctx, const Request& req, ReplySink& sink) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

// The process's client without a time limit of its own, for callers that
// are given none.
const Client& DefaultClient();

}  // namespace holvane::httpclient
