// Command-line options with the customary single-program rules: one or two
// dashes, "-name value" or "-name=value", a boolean may stand alone
// ("-disable-ice", "-disable-ice=false"), "--" ends the options, and parsing
// stops at the first argument that is not an option. "-h" and "-help" ask
// for the option list.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace holvane {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  // Values outside [min, max] are refused as "value out of range".
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage,
           int64_t min = std::numeric_limits<int64_t>::min(), int64_t max = std::numeric_limits<int64_t>::max());

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError, e.g. "flag provided but not defined: -x"
  };
  // `args` without the program name. Targets hold their defaults until set.
  Parsed Parse(const std::vector<std::string>& args);

  // Leaves the option `name` out of the option list: one for labs and
  // benchmarks, not for the program's users.
  void Hide(const std::string& name);

  // "Usage of <program>:" and one entry per option but the hidden ones,
  // sorted by name.
  std::string Usage() const;
  // The arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

  // Parses, and on an error prints it and the option list on standard
  // error and exits with status 2; on -h/-help prints the list and exits 0.
  void ParseOrExit(int argc, char** argv);

 private:
  // Where a parsed value goes; the pointer's type is the option's kind.
  using Target = std::variant<std::string*, bool*, int64_t*>;
  struct Flag {
    Target target;
    std::string usage;
    std::string defText;
    int64_t min = 0, max = 0;  // for integers
    bool hidden = false;
  };
  std::string set(const std::string& name, Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace holvane
