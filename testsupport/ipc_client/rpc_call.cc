/*
 * Calls daemon RPCs through protobuf descriptors and reflection, so a method known only by its
 * name at run time needs no stub of its own. The method's descriptor carries everything from one
 * step to the next: its input type shapes the request, its full name gives the path of the call,
 * and its output type parses the reply. Values go in as text through setField and come out through
 * valueJson, which calls MessageJson again for nested messages. Nothing is kept between calls.
 */
#include "testsupport/ipc_client/rpc_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <charconv>

#include "client/daemon_error.h"
#include "holvane/v1/daemon.pb.h"
#include "holvane/v1/diagnostics.pb.h"
#include "holvane/v1/media.pb.h"
#include "ipc/convert.h"

namespace holvane::testsupport {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::Reflection;
using google::protobuf::ServiceDescriptor;
using nlohmann::ordered_json;

// The three services in their order; naming one message of each file links
// the file's descriptors into the program.
std::vector<const ServiceDescriptor*> services() {
  // Callers use each entry without a null check, so a service renamed in its .proto file must be
  // renamed here too.
  return {
      v1::GetStatusRequest::descriptor()->file()->FindServiceByName("DaemonService"),
      v1::PingRequest::descriptor()->file()->FindServiceByName("DaemonDiagnosticsService"),
      v1::VoiceJoinRequest::descriptor()->file()->FindServiceByName("DaemonVoiceService"),
  };
}

// Accepts a text only when from_chars uses it up: "12x" stops at the x and is refused, as are a
// leading space or plus sign. For an unsigned T, "-1" is not a number rather than a value that
// wraps round.
template <typename T>
Result<T> parseNumber(const FieldDescriptor& f, const std::string& text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Tested first, because the next line would also catch this code and call the text "not a
  // number". For a uint32_t, 4294967296 ends here.
  if (ec == std::errc::result_out_of_range) return Failf("{}: {} is out of range", f.name(), text);
  if (ec != std::errc() || ptr != end || text.empty()) return Failf("{}: {} is not a number", f.name(), text);
  return v;
}

// The number of `text` in `e`: the daemon's word, the value's name, or a
// number (proto3 enums take any number).
Result<int> enumNumber(const FieldDescriptor& f, const std::string& text) {
  const EnumDescriptor* e = f.enum_type();
  // Zero stands for "no such word", so such a text goes on to be tried as a value's name and then
  // as a number.
  int word = 0;
  if (e == v1::Path_descriptor()) word = ipc::PathToProto(text);
  if (e == v1::VoiceInputMode_descriptor()) word = ipc::VoiceInputModeToProto(text);
  if (word != 0) return word;
  if (const auto* v = e->FindValueByName(text)) return v->number();
  auto n = parseNumber<int32_t>(f, text);
  if (!n) return Failf("{}: {} is not a value of {}", f.name(), text, e->name());
  return *n;
}

Result<void> setField(Message& m, const FieldDescriptor& f, const std::string& text) {
  const Reflection* r = m.GetReflection();
  // Must come before the switch: a repeated string field also has the type CPPTYPE_STRING, and
  // reflection aborts the program when a plain setter is used on a repeated field.
  if (f.is_repeated() || f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return Failf("{}: only plain fields can be set", f.name());
  }
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&m, &f, text);
      return Ok();
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return Failf("{}: {} is not true or false", f.name(), text);
      r->SetBool(&m, &f, text == "true");
      return Ok();
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto n = enumNumber(f, text);
      if (!n) return Fail(n.error());
      // Takes the bare number, so one without a name in the enum can still be sent.
      r->SetEnumValue(&m, &f, *n);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = parseNumber<double>(f, text);
      if (!v) return Fail(v.error());
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        r->SetFloat(&m, &f, static_cast<float>(*v));
      } else {
        r->SetDouble(&m, &f, *v);
      }
      return Ok();
    }
// One case for each integer type. T sets the range that is accepted: 4294967296 fits an int64
// field and is refused for a uint32 one.
#define HOLVANE_INT_FIELD(CPPTYPE, T, Setter) \
  case FieldDescriptor::CPPTYPE: {            \
    auto v = parseNumber<T>(f, text);         \
    if (!v) return Fail(v.error());           \
    r->Setter(&m, &f, *v);                    \
    return Ok();                              \
  }
      HOLVANE_INT_FIELD(CPPTYPE_INT32, int32_t, SetInt32)
      HOLVANE_INT_FIELD(CPPTYPE_INT64, int64_t, SetInt64)
      HOLVANE_INT_FIELD(CPPTYPE_UINT32, uint32_t, SetUInt32)
      HOLVANE_INT_FIELD(CPPTYPE_UINT64, uint64_t, SetUInt64)
#undef HOLVANE_INT_FIELD
    default:
      return Failf("{}: this kind of field cannot be set", f.name());
  }
}

std::string fieldNames(const Descriptor& d) {
  std::string out;
  // The separator goes before each name but the first, so two fields give "a, b" with nothing to
  // trim.
  for (int i = 0; i < d.field_count(); i++) out += (i ? ", " : "") + d.field(i)->name();
  return out.empty() ? "none" : out;
}

// Takes the daemon's words for the two enums that have them, then the value's name. A number the
// enum does not name comes out as a JSON number, so it is not lost.
ordered_json enumJson(const FieldDescriptor& f, int n) {
  const EnumDescriptor* e = f.enum_type();
  if (e == v1::Path_descriptor()) return ipc::PathFromProto(n);
  if (e == v1::VoiceInputMode_descriptor()) return ipc::VoiceInputModeFromProto(n);
  if (const auto* v = e->FindValueByNumber(n)) return v->name();
  return n;
}

// One value of a field: the i-th of a repeated one, or the single one.
ordered_json valueJson(const Message& m, const FieldDescriptor& f, int i) {
  const Reflection* r = m.GetReflection();
  bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, &f, i) : r->GetString(m, &f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, &f, i) : r->GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, &f, i) : r->GetInt32(m, &f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, &f, i) : r->GetInt64(m, &f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, &f, i) : r->GetUInt32(m, &f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, &f, i) : r->GetUInt64(m, &f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, &f, i) : r->GetDouble(m, &f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, &f, i) : r->GetFloat(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return enumJson(f, rep ? r->GetRepeatedEnumValue(m, &f, i) : r->GetEnumValue(m, &f));
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (rep) return MessageJson(r->GetRepeatedMessage(m, &f, i));
      // GetMessage on an unset field returns the type's default instance, so HasField has to be
      // asked first. This also ends the recursion for a message type that contains itself.
      return r->HasField(m, &f) ? MessageJson(r->GetMessage(m, &f)) : ordered_json(nullptr);
  }
  return nullptr;
}

}  // namespace

// The first service with a method of this name wins. The descriptor belongs to protobuf's
// generated pool, so callers may keep the pointer and must not delete it.
const MethodDescriptor* FindRPC(std::string_view name) {
  for (const ServiceDescriptor* s : services()) {
    if (const MethodDescriptor* m = s->FindMethodByName(std::string(name))) return m;
  }
  return nullptr;
}

std::vector<std::string> RPCNames() {
  std::vector<std::string> out;
  for (const ServiceDescriptor* s : services()) {
    for (int i = 0; i < s->method_count(); i++) out.push_back(s->method(i)->name());
  }
  return out;
}

Result<std::unique_ptr<Message>> BuildRequest(const MethodDescriptor& rpc, const std::vector<std::string>& args) {
  const Descriptor* d = rpc.input_type();
  // The factory keeps the prototype; New() makes an empty message on the heap that the caller
  // owns.
  std::unique_ptr<Message> req(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  for (const std::string& arg : args) {
    // Splits at the first "=", so "a=b=c" sets field a to "b=c". An empty value, as in "a=", suits
    // a text field but fails for a number or a bool.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return Failf("field=value expected: {}", arg);
    std::string name = arg.substr(0, eq);
    const FieldDescriptor* f = d->FindFieldByName(name);
    if (f == nullptr) return Failf("{} has no field \"{}\" (fields: {})", rpc.name(), name, fieldNames(*d));
    // When a field is given twice, the later value replaces the earlier one. The first failure
    // ends the loop and drops the half-filled request.
    if (auto set = setField(*req, *f, arg.substr(eq + 1)); !set) return Fail(set.error());
  }
  return req;
}

Result<std::unique_ptr<Message>> CallRPC(const std::shared_ptr<grpc::Channel>& channel, const MethodDescriptor& rpc,
                                         const Message& request, std::chrono::milliseconds timeout) {
  std::string wire = request.SerializeAsString();
  grpc::Slice slice(wire);
  grpc::ByteBuffer sent(&slice, 1);
  grpc::ByteBuffer received;
  grpc::ClientContext ctx;
  // With a timeout of zero or less no deadline is set, and the wait on the queue below lasts until
  // the call ends by itself.
  if (timeout.count() > 0) ctx.set_deadline(std::chrono::system_clock::now() + timeout);

  // Completed on a queue of this thread's own: the call's state is then
  // only ever touched here, not also on one of gRPC's threads.
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  // The generic stub needs the method's path in full, in the form "/package.Service/Method".
  auto call = stub.PrepareUnaryCall(&ctx, "/" + rpc.service()->full_name() + "/" + rpc.name(), sent, &queue);
  call->StartCall();
  grpc::Status status;
  int tag = 0;
  // gRPC fills `received` and `status` by the time the tag comes off the queue, so neither may be
  // read before then. The address of `tag` only marks this call; its value is not used.
  call->Finish(&received, &status, &tag);
  void* got = nullptr;
  bool ok = false;
  if (!queue.Next(&got, &ok) || got != &tag) return Fail(Error("rpc: the completion queue ended without the call"));
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&got, &ok)) {
  }
  // Checked before the bytes, since a failed call has no reply to parse.
  if (!status.ok()) return Fail(client::RPCError(status));

  std::vector<grpc::Slice> slices;
  // The reply may arrive in several slices, which are joined here because the parser is given one
  // string.
  if (auto dumped = received.Dump(&slices); !dumped.ok()) return Fail(client::RPCError(dumped));
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  const Descriptor* d = rpc.output_type();
  std::unique_ptr<Message> reply(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  // No bytes at all are a valid message with every field at its default, so an empty reply is not
  // malformed.
  if (!reply->ParseFromString(bytes)) return Failf("parse {}: malformed reply", d->name());
  return reply;
}

// The ordered JSON type keeps members as they are inserted, which gives declaration order. An
// empty repeated field becomes [] and is not left out.
ordered_json MessageJson(const Message& m) {
  ordered_json out = ordered_json::object();
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor& f = *d->field(i);
    if (!f.is_repeated()) {
      out[f.name()] = valueJson(m, f, 0);
      continue;
    }
    ordered_json list = ordered_json::array();
    for (int j = 0; j < m.GetReflection()->FieldSize(m, &f); j++) list.push_back(valueJson(m, f, j));
    out[f.name()] = std::move(list);
  }
  return out;
}

bool ResultOK(const Message& reply) {
  const FieldDescriptor* f = reply.GetDescriptor()->FindFieldByName("result");
  // message_type() is null for a field that is not a message, so a plain field named "result"
  // counts as no result and gives true.
  if (f == nullptr || f->message_type() != v1::OperationResult::descriptor()) return true;
  // The cast relies on the descriptor check above and on the reply being of a generated class, as
  // CallRPC makes it. A result left unset reads as the default instance, whose ok is false.
  const auto& result = static_cast<const v1::OperationResult&>(reply.GetReflection()->GetMessage(reply, f));
  return result.ok();
}

}  // namespace holvane::testsupport
