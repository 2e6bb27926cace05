// The vault on Linux: the Secret Service on the session bus, through
// libsecret. One schema with the text attributes "service" and "account";
// entries live in the default collection, labelled with the target name.
//
// Every call opens a service proxy (and its session with the vault) of its
// own, on a main context of its own, and releases all of it before it
// returns: calls from many request threads share no libsecret state,
// nothing of a secret stays between calls, and a restarted vault is found
// again by the next call. The session-bus connection is GLib's shared one,
// kept only while some call holds it, so a restarted bus is found again
// too; GLib would end the process when that bus goes away, which each call
// turns off.
#include <glib.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/text_forms.h"
#include "holvane-desktop-bridge/credential_vault.h"

namespace holvane::bridge::vault {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "app.holvane.desktop.Credential";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// GLib would start a bus of its own when it finds none (by dbus-launch, when
// DISPLAY is set), leaving a stray daemon behind each call. Ask only when
// the session names one: DBUS_SESSION_BUS_ADDRESS, or the socket
// $XDG_RUNTIME_DIR/bus, the two places GLib looks before it autolaunches.
bool sessionBusNamed() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::string bus = std::string(runtime) + "/bus";
  struct stat st;
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The entry's attributes. libsecret takes them as UTF-8 C strings.
Result<Attributes> attributes(std::string_view service, std::string_view user) {
  for (std::string_view text : {service, user}) {
    if (text.find('\0') != std::string_view::npos || !g_utf8_validate(text.data(), text.size(), nullptr)) {
      return Fail(Error("credential vault: service and account must be UTF-8 text without zero bytes"));
    }
  }
  std::string s(service), u(user);
  GHashTable* table = secret_attributes_build(schema(), "service", s.c_str(), "account", u.c_str(), nullptr);
  if (table == nullptr) return Fail(Error("credential vault: attributes refused"));
  return Attributes(table);
}

// One bounded call: a private main context pushed for this thread, a
// cancellable that the deadline cancels, and the connection and proxy it
// opens, all released on destruction.
class Call {
 public:
  explicit Call(Duration timeout) : context_(g_main_context_new()), timeout_(timeout) {
    g_main_context_push_thread_default(context_);
    cancellable_.reset(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
    auto [deadline, cancel] = WithTimeout(Context::Background(), timeout);
    deadline_ = deadline;
    endDeadline_ = cancel;
    // The timer thread may be cancelling while this call ends: it keeps its
    // own reference.
    onDeadline_ = deadline_.OnDone([c = cancellable_] { g_cancellable_cancel(c.get()); });
  }

  ~Call() {
    onDeadline_.Release();
    endDeadline_();
    if (service_ != nullptr) g_object_unref(service_);
    if (bus_ != nullptr) g_object_unref(bus_);
    // Run what the connection and proxy queued on this context as they went
    // (signal subscriptions being freed), so none of it is left behind.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // Reaches the Secret Service, through a session-bus connection that
  // outlives no call, for the entry of `service` and `user`.
  Result<void> open(std::string_view service, std::string_view user) {
    auto attrs = attributes(service, user);
    if (!attrs) return Fail(attrs.error());
    attributes_ = std::move(*attrs);
    if (!sessionBusNamed()) return Fail(kErrVaultUnavailable);
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), &err);
    if (bus_ == nullptr) return Fail(failure("connect to the session bus", err));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable(), &err);
    if (service_ == nullptr) return Fail(failure("open the secret service", err));
    return Ok();
  }

  SecretService* service() const { return service_; }
  GHashTable* entry() const { return attributes_.get(); }

  // The error of a failed step; takes `err` (which may be null). A call cut
  // off by the deadline says so instead of GLib's "operation was cancelled".
  Error failure(std::string_view step, GError* err) const {
    std::string cause;
    if (g_cancellable_is_cancelled(cancellable())) {
      cause = "no answer within " + FormatDuration(timeout_);
    } else {
      cause = err != nullptr && err->message != nullptr ? err->message : "failed";
    }
    if (err != nullptr) g_error_free(err);
    return Errorf("credential vault {}: {}", step, cause);
  }

 private:
  GMainContext* context_;
  Duration timeout_;
  std::shared_ptr<GCancellable> cancellable_;
  Context deadline_ = Context::Background();
  CancelFunc endDeadline_;
  DoneRegistration onDeadline_;
  Attributes attributes_;
  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
};

}  // namespace

Result<std::string> Read(std::string_view service, std::string_view user, Duration timeout) {
  Call call(timeout);
  if (auto opened = call.open(service, user); !opened) return Fail(opened.error());
  GError* err = nullptr;
  SecretValue* value = secret_service_lookup_sync(call.service(), schema(), call.entry(), call.cancellable(), &err);
  if (value == nullptr) {
    if (err == nullptr) return Fail(kErrCredentialNotFound);
    return Fail(call.failure("lookup", err));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

Result<void> Write(std::string_view service, std::string_view user, std::string_view secret, Duration timeout) {
  Call call(timeout);
  if (auto opened = call.open(service, user); !opened) return Fail(opened.error());
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::string label = TargetName(service, user);
  GError* err = nullptr;
  gboolean stored = secret_service_store_sync(call.service(), schema(), call.entry(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, call.cancellable(), &err);
  secret_value_unref(value);
  if (!stored) return Fail(call.failure("store", err));
  return Ok();
}

Result<void> Remove(std::string_view service, std::string_view user, Duration timeout) {
  Call call(timeout);
  if (auto opened = call.open(service, user); !opened) return Fail(opened.error());
  GError* err = nullptr;
  if (secret_service_clear_sync(call.service(), schema(), call.entry(), call.cancellable(), &err)) return Ok();
  if (err == nullptr) return Fail(kErrCredentialNotFound);
  return Fail(call.failure("delete", err));
}

}  // namespace holvane::bridge::vault
