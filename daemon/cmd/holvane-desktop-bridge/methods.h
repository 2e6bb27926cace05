// The method table: bridge method names to their handlers.
//
// Each area of the bridge adds its own rows from its own file, through one
// Add<Area>Methods function that RegisterMethods (methods.cc) calls. A row
// reads its parameters with the readers of params.h and returns a Value or
// an error; the line protocol (handle.cc) turns either into the response.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane::bridge {

struct Bridge;

// A request's parameter set: a JSON object, possibly empty.
using Params = nlohmann::json;

// A method's result: any JSON value, null for none (the response line then
// has no "result"). Objects are written in the order they hold their
// members: build the bridge's own results with SortedObject; status records
// keep the order their ToJson gives them.
using Value = nlohmann::ordered_json;

using Handler = std::function<Result<Value>(Bridge&, const Params&)>;

class MethodTable {
 public:
  // Adds a row. Names are compared exactly (case-sensitive, whole text);
  // adding a name twice throws std::logic_error.
  void Add(std::string name, Handler handler);
  // The row's handler, or nullptr for a name outside the table.
  const Handler* Find(std::string_view name) const;
  size_t Size() const { return rows_.size(); }
  // Every name in the table, sorted.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Handler, std::less<>> rows_;
};

// Adds every bridge method to `table`.
void RegisterMethods(MethodTable& table);

// Each area's rows, from the area's own file.
void AddDaemonMethods(MethodTable& table);   // daemon_methods.cc
void AddAccountMethods(MethodTable& table);  // account_methods.cc
void AddAuthMethods(MethodTable& table);     // auth_methods.cc
void AddFileMethods(MethodTable& table);     // file_methods.cc

// An object with the given members in alphabetical order of their keys, the
// order in which the bridge writes every object it holds as a map.
Value SortedObject(std::map<std::string, Value> members);

}  // namespace holvane::bridge
