/*
 * Checks the path of a posted message without a web view: CheckShellMessage admits or refuses it,
 * CommandTable runs its command or refuses the name, and Reply turns the outcome into wire text.
 * Messages are built directly as JSON, and the delivered wires are gathered in a vector, so their
 * number and order are checked along with their text.
 */
#include "shell/transport.h"

#include <gtest/gtest.h>

#include <variant>

namespace holvane::desktop {
namespace {

using nlohmann::json;

// Gives the refusal's text, or an empty string when the message was admitted, so a message let
// through by mistake fails the comparison with the expected text.
std::string refusal(const json& message, std::string_view token) {
  auto checked = CheckShellMessage(message, token);
  auto* text = std::get_if<std::string>(&checked);
  return text ? *text : "";
}

TEST(ShellMessage, NeedsTheLaunchToken) {
  const std::string token = NewLaunchToken();
  // 128 bits are 16 bytes, written as two hex digits each.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, NewLaunchToken());

  auto ok = CheckShellMessage(json{{"command", "deep_link.current"}, {"args", {{"a", 1}}}, {"token", token}}, token);
  ASSERT_TRUE(std::holds_alternative<ShellMessage>(ok));
  EXPECT_EQ(std::get<ShellMessage>(ok).command, "deep_link.current");
  EXPECT_EQ(std::get<ShellMessage>(ok).args, (json{{"a", 1}}));

  const std::string outside = "deep_link.current not allowed outside the application's page";
  EXPECT_EQ(refusal(json{{"command", "deep_link.current"}, {"args", json::object()}}, token), outside);
  // Dropping the first character and adding one at the end keeps the length at 32, so this token
  // gets past the length check and is refused by the comparison of the bytes. The empty and the
  // lengthened tokens below fail on length alone.
  EXPECT_EQ(refusal(json{{"command", "deep_link.current"}, {"token", token.substr(1) + "0"}}, token), outside);
  EXPECT_EQ(refusal(json{{"command", "deep_link.current"}, {"token", ""}}, token), outside);
  EXPECT_EQ(refusal(json{{"command", "deep_link.current"}, {"token", 7}}, token), outside);
  EXPECT_EQ(refusal(json{{"command", "deep_link.current"}, {"token", token + " "}}, token), outside);

  // The command is checked before the token, so these messages are malformed even with the right
  // token: there is no command name yet that a refusal could give.
  EXPECT_EQ(refusal(json{{"command", 1}, {"token", token}}, token), "malformed shell message");
  EXPECT_EQ(refusal(json{{"token", token}}, token), "malformed shell message");
  EXPECT_EQ(refusal(json::array({"deep_link.current"}), token), "malformed shell message");
  EXPECT_EQ(refusal(json(nullptr), token), "malformed shell message");
  // Arguments are looked at last, after the token has matched; an array is refused because they
  // must be an object.
  EXPECT_EQ(refusal(json{{"command", "x"}, {"args", json::array()}, {"token", token}}, token),
            "invalid arguments for x");

  // Absent or null arguments are an empty object.
  auto bare = CheckShellMessage(json{{"command", "x"}, {"args", nullptr}, {"token", token}}, token);
  EXPECT_EQ(std::get<ShellMessage>(bare).args, json::object());
}

TEST(CommandTable, RefusesEveryOtherNameByItsName) {
  CommandTable table;
  int runs = 0;
  table.Add("deep_link.current", [&](const json&, Reply reply) {
    ++runs;
    reply.Result(json::array());
  });
  std::vector<std::string> wires;
  // Makes a reply whose wire text lands in `wires`, in the order the answers are given.
  auto reply = [&](std::string name) { return Reply(name, [&](std::string wire) { wires.push_back(wire); }); };
  // Near misses of the registered name: other case, a trailing space, a mere prefix, and the empty
  // name. None may run the handler, which `runs` confirms.
  for (const char* name : {"Deep_link.current", "deep_link.current ", "deep_link.Current", "bridge_call", "",
                           "window.maximize", "deep_link"}) {
    table.Dispatch(name, json::object(), reply(name));
  }
  table.Dispatch("deep_link.current", json::object(), reply("deep_link.current"));
  EXPECT_EQ(runs, 1);
  // The refusal repeats the name unchanged, so the one with a trailing space shows two spaces
  // before "not allowed".
  EXPECT_EQ(wires, (std::vector<std::string>{
                       R"({"error":"Deep_link.current not allowed"})", R"({"error":"deep_link.current  not allowed"})",
                       R"({"error":"deep_link.Current not allowed"})", R"({"error":"bridge_call not allowed"})",
                       R"({"error":" not allowed"})", R"({"error":"window.maximize not allowed"})",
                       R"({"error":"deep_link not allowed"})", R"({"result":[]})"}));
}

TEST(Reply, AnswersOnceAndNeverLeavesThePageWaiting) {
  std::vector<std::string> wires;
  auto deliver = [&](std::string wire) { wires.push_back(wire); };
  {
    Reply r("a", deliver);
    r.Result(json{{"x", "<&>"}});
    r.Error("late");
  }
  { Reply dropped("b", deliver); }
  {
    Reply first("c", deliver);
    // Moving hands over the duty to answer: `first` must stay silent when it is destroyed, or a
    // second wire for "c" would appear. The inner blocks make these destructors run before the
    // wires are compared.
    Reply moved(std::move(first));
    moved.Error("failed");
  }
  EXPECT_EQ(wires, (std::vector<std::string>{R"({"result":{"x":"\u003c\u0026\u003e"}})",
                                             R"({"error":"b ended without an answer"})", R"({"error":"failed"})"}));
}

}  // namespace
}  // namespace holvane::desktop
