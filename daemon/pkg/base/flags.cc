/*
 * Registers options by name, each with a pointer to the caller's variable, and fills those
 * variables from the command line. Registration writes the default to the variable at once, so it
 * has to come before parsing, and the variable must still exist when parsing writes to it. Parse
 * looks each name up and has set() convert the value by the kind of the stored pointer. It stops
 * at the first error, and options before that one stay set. ParseOrExit turns the outcome into
 * output and an exit status.
 */
#include "base/flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/text_forms.h"

namespace holvane {

namespace {

// Integer text with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); "_" may separate digits after a prefix.
bool parseInt(const std::string& text, int64_t& out, bool& outOfRange) {
  outOfRange = false;
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. From two characters on, a leading 0 picks the base: "0x1F" is 31 and
  // "017" is 15.
  if (s.size() >= 2 && s[0] == '0') {
    prefixed = true;
    switch (std::tolower(static_cast<unsigned char>(s[1]))) {
      case 'x':
        base = 16;
        s.erase(0, 2);
        break;
      case 'o':
        base = 8;
        s.erase(0, 2);
        break;
      case 'b':
        base = 2;
        s.erase(0, 2);
        break;
      default:  // a leading 0: octal
        base = 8;
        s.erase(0, 1);
        break;
    }
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  // Starts true so that a leading '_' is refused like a doubled one: "0x_1" and "0x1__2" fail,
  // "0x1_2" is 18.
  bool lastUnderscore = true;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return false;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return false;
    // Letters count up to 35, so this is where a digit too large for the base is refused: "08"
    // fails because it is octal.
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Stays set once reached, so a longer number that wraps even 128 bits cannot pass as a small
    // one.
    if (v > (static_cast<unsigned __int128>(1) << 64)) outOfRange = true;
    lastUnderscore = false;
  }
  // Refuses a '_' at the end, as in "0x1_".
  if (lastUnderscore) return false;
  // The negative side reaches one further, to 2^63.
  unsigned __int128 limit =
      negative ? (static_cast<unsigned __int128>(1) << 63) : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (outOfRange || v > limit) {
    outOfRange = true;
    return false;
  }
  // Negates in unsigned arithmetic, because 2^63 does not fit a positive int64_t.
  out = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
  return true;
}

std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The target got its copy before `def` is moved here, where it is kept as text for Usage().
  // Registering a name again replaces the earlier entry.
  flags_[name] = Flag{target, std::move(usage), std::move(def)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{target, std::move(usage), def ? "true" : "false"};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage, int64_t min, int64_t max) {
  *target = def;
  flags_[name] = Flag{target, std::move(usage), std::to_string(def), min, max};
}

// Returns an empty string on success and otherwise the message, in which case the target keeps
// what it held.
std::string FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = value;
    return "";
  }
  if (auto* b = std::get_if<bool*>(&f.target)) {
    auto parsed = parseBool(value);
    if (!parsed) return fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
    **b = *parsed;
    return "";
  }
  int64_t v = 0;
  bool outOfRange = false;
  bool ok = parseInt(value, v, outOfRange);
  // The option's own limits are reported like those of int64_t: with a maximum of 10, "11" is
  // "value out of range".
  if (ok && (v < f.min || v > f.max)) {
    ok = false;
    outOfRange = true;
  }
  if (!ok) {
    return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                       outOfRange ? "value out of range" : "parse error");
  }
  *std::get<int64_t*>(f.target) = v;
  return "";
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the leftover arguments start afresh; targets keep what an earlier call set.
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument and ends the options.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::kError, "bad flag syntax: " + s};
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Asked only after the lookup failed, so a program may register "h" or "help" as its own
      // option.
      if (name == "help" || name == "h") return {Outcome::kHelp, ""};
      return {Outcome::kError, "flag provided but not defined: -" + name};
    }
    Flag& f = it->second;
    const bool isBool = std::holds_alternative<bool*>(f.target);
    // A boolean does not take the next argument: "-v false" sets v to true and leaves "false" as
    // the first leftover.
    if (isBool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return {Outcome::kError, "flag needs an argument: -" + name};
      // Taken even when it starts with '-', so "-n -5" gives n the value -5.
      value = args[i++];
    }
    if (std::string err = set(name, f, value); !err.empty()) return {Outcome::kError, err};
  }
  // Reached only on success; after an error or a help request the leftovers stay empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::Hide(const std::string& name) {
  // An unregistered name is ignored, so an option has to be registered before it is hidden.
  if (auto it = flags_.find(name); it != flags_.end()) it->second.hidden = true;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    if (f.hidden) continue;
    const bool isString = std::holds_alternative<std::string*>(f.target);
    const bool isInt = std::holds_alternative<int64_t*>(f.target);
    std::string line = "  -" + name;
    if (isString) line += " string";
    if (isInt) line += " int";
    // A boolean with a one-letter name makes a line of four characters, short enough for its usage
    // text to follow on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // The replacement is six characters long; stepping over it keeps its own line break from being
    // found again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    // The zero value of each kind goes unmentioned.
    const bool zero = f.defText == (isString ? "" : isInt ? "0" : "false");
    if (!zero) line += isString ? " (default " + Quote(f.defText) + ")" : " (default " + f.defText + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  // Skips the program name, if there is one.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Parsed parsed = Parse(args);
  if (parsed.outcome == Outcome::kOk) return;
  std::string text = parsed.outcome == Outcome::kError ? parsed.error + "\n" + Usage() : Usage();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(parsed.outcome == Outcome::kHelp ? 0 : 2);
}

}  // namespace holvane
