/*
 * Routes a named call to its bound handler and carries the one answer back as JSON text. Both
 * binding and dispatch consult the grants.
 */
#include "shell/commands.h"

#include <cstdio>
#include <cstdlib>

#include "base/json_writer.h"
#include "shell/capabilities.h"

namespace holvane::desktop {

std::string NotAllowed(std::string_view command) { return std::string(command) + " not allowed"; }

// Moving a reply empties the source's deliver_, so only the last holder can report a missing
// answer.
Reply::~Reply() {
  if (deliver_) Error(command_ + " ended without an answer");
}

void Reply::Result(const nlohmann::json& value) { send({{"result", value}}); }

void Reply::Error(std::string_view text) { send({{"error", std::string(text)}}); }

void Reply::send(const nlohmann::json& wire) {
  if (!deliver_) return;
  // Emptying deliver_ before the call makes any later answer, and the destructor, do nothing.
  Deliver deliver = std::move(deliver_);
  deliver_ = nullptr;
  auto text = EncodeJson(wire);
  // Only a number JSON cannot hold (NaN, an infinity) fails to encode.
  deliver(text ? *text : std::string(R"({"error":"the answer is not valid JSON"})"));
}

void CommandTable::Add(std::string name, CommandHandler handler) {
  if (!IsGranted(name)) {
    std::fprintf(stderr, "command %s is not granted to the page\n", name.c_str());
    std::abort();
  }
  handlers_[std::move(name)] = std::move(handler);
}

void CommandTable::Dispatch(std::string_view name, const nlohmann::json& args, Reply reply) const {
  auto it = handlers_.find(name);
  // A granted name with no handler gets the same refusal as an ungranted one.
  if (!IsGranted(name) || it == handlers_.end()) {
    reply.Error(NotAllowed(name));
    return;
  }
  it->second(args, std::move(reply));
}

}  // namespace holvane::desktop
