// The native commands the page may call, by exact name, and the one-time
// answer each call owes the page.
//
// The table is the gate every message passes: a command runs only when the
// capability table (capabilities.h) grants its name and a service has
// bound a handler to it; everything else is refused with
// "<command> not allowed". Services plug in by binding their handlers at
// start-up.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace holvane::desktop {

// The answer to one call. Sent exactly once, from any thread: the wire text
// ({"result": …} or {"error": "…"}) reaches `deliver`, which hands it to
// the page on the main thread. A reply dropped unanswered fails the call,
// so the page never waits forever.
class Reply {
 public:
  using Deliver = std::function<void(std::string wire)>;

  Reply(std::string command, Deliver deliver) : command_(std::move(command)), deliver_(std::move(deliver)) {}
  Reply(Reply&& other) noexcept
      : command_(std::move(other.command_)), deliver_(std::exchange(other.deliver_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void Result(const nlohmann::json& value);
  void Error(std::string_view text);

  const std::string& Command() const { return command_; }

 private:
  void send(const nlohmann::json& wire);

  std::string command_;
  Deliver deliver_;
};

// A command's work: its named arguments (a JSON object) and its reply.
using CommandHandler = std::function<void(const nlohmann::json& args, Reply reply)>;

class CommandTable {
 public:
  // Binds `handler` to `name`, which the capability table must grant:
  // binding any other name is a defect of the build and ends the process.
  void Add(std::string name, CommandHandler handler);

  // Runs `name` with `args`, or refuses it through `reply`.
  void Dispatch(std::string_view name, const nlohmann::json& args, Reply reply) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// "<command> not allowed": the refusal of a name the table does not hold.
std::string NotAllowed(std::string_view command);

}  // namespace holvane::desktop
