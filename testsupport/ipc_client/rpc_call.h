// What holvane-ipc does, as a library its test drives too: find an RPC of
// the daemon's three services by its name, build its request from
// field=value arguments, call it over an IPC channel, and turn the reply
// into JSON.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::testsupport {

// The RPC named `name` ("GetStatus", "SetVoiceInputMode") in any of the
// three services, or nullptr.
const google::protobuf::MethodDescriptor* FindRPC(std::string_view name);

// Every RPC name, in service and declaration order.
std::vector<std::string> RPCNames();

// The request of `rpc` with each "field=value" set: a text as it stands, a
// bool as true or false, a number in decimal, an enum by number, by its
// value's name or by the daemon's word for it ("open_mic"). Fails with
// "<RPC> has no field "x" (fields: a, b)", "field=value expected: ...", or
// "<field>: <why the value does not fit>".
Result<std::unique_ptr<google::protobuf::Message>> BuildRequest(const google::protobuf::MethodDescriptor& rpc,
                                                                const std::vector<std::string>& args);

// Calls `rpc` on `channel` and parses its reply. A failed call gives the
// RPC layer's error ("rpc error: code = Internal desc = ...").
Result<std::unique_ptr<google::protobuf::Message>> CallRPC(const std::shared_ptr<grpc::Channel>& channel,
                                                           const google::protobuf::MethodDescriptor& rpc,
                                                           const google::protobuf::Message& request,
                                                           std::chrono::milliseconds timeout);

// The message as JSON: every field in declaration order under its proto
// name, unset ones with their zero value (an unset message as null), 64-bit
// numbers as numbers, path and input-mode enums as the daemon's words
// ("inactive", "open_mic"; "" for unspecified), other enums by name.
nlohmann::ordered_json MessageJson(const google::protobuf::Message& m);

// False when the reply carries a result (an OperationResult) that is not ok.
bool ResultOK(const google::protobuf::Message& reply);

}  // namespace holvane::testsupport
