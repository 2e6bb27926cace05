// How the daemon client's calls fail.
//
// A refusal by the daemon (a command answered "not ok", or a query failed
// with Internal or Unknown and a message) is a DaemonError: the bridge keeps
// its connection after one. Every other failure of a call keeps the RPC
// layer's own text and status, and the bridge drops its connection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "holvane/v1/daemon.pb.h"

namespace holvane::client {

// The detail of a refusal: the wrapper's refusal word and the daemon's text.
// The error's text is Msg, or "daemon rejected <Cmd>" when Msg is empty.
struct DaemonError {
  std::string Cmd;
  std::string Msg;
};

// The detail of a failed call that was not a refusal.
struct RPCStatus {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
};

Error NewDaemonError(std::string cmd, std::string msg);

// The RPC layer's error for a failed call: "rpc error: code = <Name> desc =
// <message>" (Name as "Unavailable", "DeadlineExceeded", "Unauthenticated";
// the text stands even when the message is empty), with its RPCStatus.
Error RPCError(const grpc::Status& status);

// The canonical name of a status code; "Code(<n>)" outside the table.
std::string StatusCodeName(grpc::StatusCode code);

// A failed call: a DaemonError for Internal or Unknown with a message,
// RPCError otherwise.
Error rpcErr(std::string_view cmd, const grpc::Status& status);

// A command's outcome: the call's failure through rpcErr, then success only
// for a result that is there and ok; otherwise a DaemonError with the
// result's error_message (which may be empty).
Result<void> opErr(std::string_view cmd, const v1::OperationResult* result, const grpc::Status& status);

}  // namespace holvane::client
