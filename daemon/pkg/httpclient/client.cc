#include "httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "base/sys_error.h"
#include "base/text_forms.h"
#include "httpclient/curl_library.h"

namespace holvane::httpclient {

namespace {

// How long one wait for socket activity lasts before the loop looks again;
// the context's descriptor wakes it sooner.
constexpr int kPollMillis = 1000;

// "Post" for "POST": how a failed request is named in its error.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); i++) {
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

struct UrlHandle {
  explicit UrlHandle(const CurlLibrary& curl) : curl(curl), u(curl.url()) {}
  ~UrlHandle() { curl.url_cleanup(u); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl.url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
    std::string s(v);
    curl.free(v);
    return s;
  }
  const CurlLibrary& curl;
  CURLU* u;
};

// Parses `url`; any scheme is taken here, the allowed ones are checked later.
Result<void> parseUrl(UrlHandle& h, const std::string& url) {
  CURLUcode rc = h.curl.url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failf("parse {}: {}", Quote(url), LowerFirstWord(h.curl.url_strerror(rc)));
  return Ok();
}

// The URL as it may appear in an error: a password in it is replaced.
std::string shownUrl(const UrlHandle& h, const std::string& url) {
  if (h.Part(CURLUPART_PASSWORD).empty()) return url;
  UrlHandle copy(h.curl);
  if (h.curl.url_set(copy.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  h.curl.url_set(copy.u, CURLUPART_PASSWORD, "xxxxx", 0);
  std::string s = copy.Part(CURLUPART_URL);
  return s.empty() ? url : s;
}

struct Transfer {
  Reply reply;
  ReplySink* sink = nullptr;
  std::unique_ptr<BodyReader> reader;
  std::optional<Error> failure;  // from a body reader or sink
  bool stoppedBySink = false;
  // The status of the latest status line, and whether a final (not 1xx)
  // reply's header has ended: from then on a failure is one of its body.
  int status = 0;
  bool headerDone = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The code of a status line ("HTTP/1.1 404 Not Found"), or 0.
int statusOf(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->reply.headers = {};  // a new response begins (after a 1xx)
    t->status = statusOf(line);
    return size * n;
  }
  if (line.empty()) {
    t->headerDone = t->status >= 200;
    if (t->headerDone) {
      if (auto begun = t->sink->Begin(t->status, t->reply.headers); !begun) {
        t->failure = begun.error();
        return 0;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->reply.headers.Add(std::string(name), std::string(value));
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto more = t->sink->Write(std::string_view(data, size * n));
  if (!more) {
    t->failure = more.error();
    return 0;
  }
  if (!*more) {
    t->stoppedBySink = true;
    return 0;
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto got = t->reader->Read(std::span<char>(buf, size * n));
  if (!got) {
    t->failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// The cause's text for a failed transfer, in the words of the step that
// failed.
std::string describe(CURLcode code, CURL* easy, const Transfer& t, const UrlHandle& url) {
  const CurlLibrary& curl = url.curl;
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl.easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string host = url.Part(CURLUPART_HOST);
  std::string port = url.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + host + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      long oserr = 0;
      curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
      if (oserr != 0) return "connect " + host + ":" + port + ": " + ErrnoText(static_cast<int>(oserr));
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      // "SSL certificate problem: ..." and "SSL: no alternative ...": the
      // "tls: " context says it already.
      for (std::string_view tag : {"SSL: ", "SSL "}) {
        if (text.starts_with(tag)) {
          text.erase(0, tag.size());
          break;
        }
      }
      return "tls: " + text;
    case CURLE_SSL_CONNECT_ERROR:
      return "tls handshake: " + text;
    default:
      break;
  }
  return LowerFirstWord(text);
}

class CurlRequest {
 public:
  explicit CurlRequest(const CurlLibrary& curl) : curl_(curl), easy_(curl.easy_init()), multi_(curl.multi_init()) {}
  ~CurlRequest() {
    if (added_) curl_.multi_remove_handle(multi_, easy_);
    curl_.multi_cleanup(multi_);
    curl_.easy_cleanup(easy_);
    curl_.slist_free_all(headers_);
  }
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  CURL* easy() const { return easy_; }
  void AddHeader(const std::string& line) { headers_ = curl_.slist_append(headers_, line.c_str()); }
  curl_slist* headers() const { return headers_; }

  // Runs the transfer until it ends or `ctx` is done; the transfer's result,
  // or nothing when the context ended it.
  std::optional<CURLcode> Run(const Context& ctx) {
    curl_.multi_add_handle(multi_, easy_);
    added_ = true;
    curl_waitfd wake{ctx.Fd(), CURL_WAIT_POLLIN, 0};
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_.multi_perform(multi_, &running);
      if (mc != CURLM_OK) return CURLE_FAILED_INIT;
      int left = 0;
      while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
      }
      if (ctx.Done()) return std::nullopt;
      wake.revents = 0;
      curl_.multi_poll(multi_, &wake, 1, kPollMillis, nullptr);
    }
  }

 private:
  const CurlLibrary& curl_;
  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
};

}  // namespace

Result<Request> NewRequest(std::string method, std::string url, std::shared_ptr<const Body> body) {
  if (!ValidFieldName(method)) return Failf("invalid method {}", Quote(method));
  auto curl = Curl();
  if (!curl) return Fail(curl.error());
  UrlHandle h(**curl);
  if (auto parsed = parseUrl(h, url); !parsed) return Fail(parsed.error());
  return Request{std::move(method), std::move(url), {}, std::move(body)};
}

Result<std::string> RequestOrigin(const std::string& url) {
  auto curl = Curl();
  if (!curl) return Fail(curl.error());
  UrlHandle h(**curl);
  if (auto parsed = parseUrl(h, url); !parsed) return Fail(parsed.error());
  std::string host = h.Part(CURLUPART_HOST);
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return ToLower(h.Part(CURLUPART_SCHEME) + "://" + host + ":" + h.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

Client::Client(ClientOptions options) : options_(options) {}

Result<Reply> Client::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  MemorySink sink(maxBody);
  auto reply = Do(ctx, req, sink);
  if (!reply) return reply;
  reply->body = std::move(sink.Data());
  reply->truncated = sink.Truncated();
  return reply;
}

Result<Reply> Client::Do(const Context& parent, const Request& req, ReplySink& sink) const {
  auto loaded = Curl();
  if (!loaded) return Fail(loaded.error());
  const CurlLibrary& curl = **loaded;
  UrlHandle url(curl);
  auto parsed = parseUrl(url, req.url);
  std::string prefix = opName(req.method) + " " + Quote(parsed ? shownUrl(url, req.url) : req.url) + ": ";
  auto fail = [&](const std::string& text) { return Fail(Error(prefix + text)); };

  if (!ValidFieldName(req.method)) return fail("invalid method " + Quote(req.method));
  if (!parsed) return Fail(Error::WithCause(prefix + parsed.error().Text(), parsed.error()));
  std::string scheme = url.Part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme " + Quote(scheme));
  for (const auto& [name, value] : req.headers.Fields()) {
    // The value is never shown: it may be a credential.
    if (!ValidFieldName(name)) return fail("invalid header field name " + Quote(name));
    if (!ValidFieldValue(value)) return fail("invalid header field value for " + Quote(name));
  }

  Context ctx = parent;
  CancelFunc cancelTimeout;
  if (options_.timeout > Duration::zero()) std::tie(ctx, cancelTimeout) = WithTimeout(parent, options_.timeout);
  CancelOnExit cancelOnExit(cancelTimeout);

  Transfer t;
  t.sink = &sink;
  // A failure with its cause, marked when the reply had begun.
  auto failWith = [&](const std::string& text, const Error& cause) -> tl::unexpected<Error> {
    if (t.headerDone) return Fail(Error::WithDetail(prefix + text, FailedAfterHeader{t.status}, cause));
    return Fail(Error::WithCause(prefix + text, cause));
  };
  auto contextFailure = [&]() {
    if (auto err = parent.Err()) return failWith(err->Text(), *err);
    return failWith("request timed out after " + FormatDuration(options_.timeout), kErrDeadlineExceeded);
  };
  if (ctx.Done()) return contextFailure();

  CurlRequest cr(curl);
  CURL* e = cr.easy();
  curl.easy_setopt(e, CURLOPT_CURLU, url.u);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    // The file alone: the system's folder of certificates is not consulted.
    curl.easy_setopt(e, CURLOPT_CAINFO, caFile);
    curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const std::string& m = req.method;
  std::optional<uint64_t> bodySize;
  if (req.body || m == "POST" || m == "PUT" || m == "PATCH") {
    std::shared_ptr<const Body> body = req.body ? req.body : BytesBody("");
    auto reader = body->Open();
    if (!reader) return Fail(Error::WithCause(prefix + reader.error().Text(), reader.error()));
    t.reader = std::move(*reader);
    bodySize = body->Size();
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize ? static_cast<curl_off_t>(*bodySize) : curl_off_t{-1});
    curl.easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl.easy_setopt(e, CURLOPT_READDATA, &t);
    if (m != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  for (const auto& [name, value] : req.headers.Fields()) {
    // libcurl drops a header written "Name:"; "Name;" sends it empty.
    cr.AddHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Only what the caller asked for goes out: no default Accept, and no
  // Expect: 100-continue round trip before larger bodies.
  if (!req.headers.Has("Accept")) cr.AddHeader("Accept:");
  if (!req.headers.Has("Expect")) cr.AddHeader("Expect:");
  if (t.reader && !bodySize && !req.headers.Has("Transfer-Encoding")) cr.AddHeader("Transfer-Encoding: chunked");
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, cr.headers());

  std::optional<CURLcode> code = cr.Run(ctx);
  if (!code) return contextFailure();
  if (*code != CURLE_OK && !(*code == CURLE_WRITE_ERROR && t.stoppedBySink)) {
    if (t.failure) return failWith(t.failure->Text(), *t.failure);
    std::string text = describe(*code, e, t, url);
    // The bare text as the cause too, for a caller that reports the body's
    // failure without the request's URL.
    if (t.headerDone) return Fail(Error::WithDetail(prefix + text, FailedAfterHeader{t.status}, Error(text)));
    return fail(text);
  }
  long status = 0;
  curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  return std::move(t.reply);
}

const Client& DefaultClient() {
  static const Client client;
  return client;
}

}  // namespace holvane::httpclient
