// What the page in the window "main" may ask of the native side: one fixed
// table of command names, each granted or refused, settled at build time.
//
// The commands granted are exactly those the page's src/shell/shell.ts
// (`Commands`) calls. The refused entries are the operations a webview
// shell usually offers that this page never needs (running programs,
// ending the process, dialogs the page draws itself, shortcut and
// deep-link bookkeeping, opening paths, creating, showing or reshaping
// windows); they are listed so the table says they were left out on
// purpose. A refused name and a name the table does not hold are answered
// alike: "<command> not allowed". Names match byte for byte.
//
// Every command is for the application's own page only: the transport
// admits a message only from the top frame of the page's own origin, with
// the launch token (transport.h).
#pragma once

#include <span>
#include <string_view>

namespace holvane::desktop {

struct CommandGrant {
  std::string_view name;
  bool granted;
};

// The whole table, in a fixed order.
std::span<const CommandGrant> CommandGrants();

// True for a name the table grants.
bool IsGranted(std::string_view name);

}  // namespace holvane::desktop
