/*
 * Turns the outcome of a call into an error whose detail tells a refusal from a broken call. A
 * command enters at opErr, which passes a failed status on to rpcErr; that picks NewDaemonError or
 * RPCError by status code and message. Nothing here keeps state between calls.
 */
#include "client/daemon_error.h"

#include <fmt/format.h>

#include "base/result.h"

namespace holvane::client {

Error NewDaemonError(std::string cmd, std::string msg) {
  // Has to come before the return, which moves cmd and msg away.
  std::string text = msg.empty() ? "daemon rejected " + cmd : msg;
  return Error::WithDetail(std::move(text), DaemonError{std::move(cmd), std::move(msg)});
}

std::string StatusCodeName(grpc::StatusCode code) {
  // The index is the numeric gRPC code, so the order must not change: 0 is "OK", 14 "Unavailable",
  // 16 "Unauthenticated".
  static const char* const kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  auto n = static_cast<int>(code);
  if (n >= 0 && static_cast<size_t>(n) < std::size(kNames)) return kNames[n];
  return fmt::format("Code({})", n);
}

Error RPCError(const grpc::Status& status) {
  return Error::WithDetail(
      fmt::format("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()), status.error_message()),
      RPCStatus{status.error_code(), status.error_message()});
}

Error rpcErr(std::string_view cmd, const grpc::Status& status) {
  bool refusal = status.error_code() == grpc::StatusCode::INTERNAL || status.error_code() == grpc::StatusCode::UNKNOWN;
  if (refusal && !status.error_message().empty()) return NewDaemonError(std::string(cmd), status.error_message());
  return RPCError(status);
}

Result<void> opErr(std::string_view cmd, const v1::OperationResult* result, const grpc::Status& status) {
  if (!status.ok()) return Fail(rpcErr(cmd, status));
  if (result != nullptr && result->ok()) return Ok();
  return Fail(NewDaemonError(std::string(cmd), result != nullptr ? result->error_message() : ""));
}

}  // namespace holvane::client
