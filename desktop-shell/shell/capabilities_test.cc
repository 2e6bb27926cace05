/*
 * These tests pin the command table to the set of commands the page calls and check that dispatch
 * obeys it. The first compares the granted names with the page's list in both directions. The
 * second binds a handler to each page command, dispatches every table name plus some unknown ones,
 * and reads the wire text of each answer. The last covers binding a name that is not granted,
 * which ends the process.
 */
#include "shell/capabilities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shell/commands.h"

namespace holvane::desktop {
namespace {

using nlohmann::json;

// The page's src/shell/shell.ts `Commands`, which the table grants and
// nothing more.
const std::set<std::string> kPageCommands = {
    "bridge_call",         "window.minimize",       "window.toggle_maximize", "window.close",
    "window.destroy",      "window.start_dragging", "deep_link.current",      "shortcut.register",
    "shortcut.unregister", "dialog.open_file",      "opener.open_url",        "process.restart",
    "updater.check",       "updater.download",      "updater.install",        "resource.release",
};

TEST(CommandGrants, GrantExactlyThePagesCommands) {
  std::set<std::string> granted, seen;
  for (const auto& grant : CommandGrants()) {
    EXPECT_TRUE(seen.insert(std::string(grant.name)).second) << "listed twice: " << grant.name;
    if (grant.granted) granted.insert(std::string(grant.name));
  }
  EXPECT_EQ(granted, kPageCommands);
  // Near misses in case, trailing bytes or length must fail because names match exactly; the last
  // two are in the table but refused.
  for (const char* name : {"Window.minimize", "window.minimize ", "WINDOW.MINIMIZE", "window.minimiz", "window", "",
                           "bridge_call\n", "window.maximize", "process.exit"}) {
    EXPECT_FALSE(IsGranted(name)) << name;
  }
}

// Every granted name bound: each runs its own handler; every refused or
// unknown name is refused by name, whatever is bound.
TEST(CommandTable, RunsOnlyGrantedNames) {
  CommandTable table;
  std::vector<std::string> ran;
  for (const auto& name : kPageCommands) {
    table.Add(name, [&ran, name](const json&, Reply reply) {
      ran.push_back(name);
      reply.Result(nullptr);
    });
  }
  std::vector<std::string> names;
  for (const auto& grant : CommandGrants()) names.emplace_back(grant.name);
  // These names are absent from the table, so they must get the same refusal as listed ones.
  names.insert(names.end(), {"Window.minimize", "window.set_size_constraints", "menu.new", "tray.new", "path.resolve"});
  std::vector<std::string> wires;
  for (const auto& name : names) {
    table.Dispatch(name, json::object(), Reply(name, [&](std::string wire) { wires.push_back(wire); }));
  }
  // One answer per call, in call order, lets the loop below pair wires[i] with names[i].
  ASSERT_EQ(wires.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (kPageCommands.contains(names[i])) {
      EXPECT_EQ(wires[i], R"({"result":null})") << names[i];
    } else {
      EXPECT_EQ(wires[i], R"({"error":")" + names[i] + R"( not allowed"})") << names[i];
    }
  }
  EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()), kPageCommands);
  // The set above would hide a handler that ran twice; the count does not.
  EXPECT_EQ(ran.size(), kPageCommands.size());
}

TEST(CommandTableDeathTest, BindingARefusedNameIsADefect) {
  CommandTable table;
  EXPECT_DEATH(table.Add("process.exit", [](const json&, Reply) {}), "process.exit is not granted");
  EXPECT_DEATH(table.Add("no.such_command", [](const json&, Reply) {}), "no.such_command is not granted");
}

}  // namespace
}  // namespace holvane::desktop
