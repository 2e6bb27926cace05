/*
 * Fills and searches a map from method name to handler; RegisterMethods has each area add its
 * rows, and Find returns pointers into the map.
 */
#include "holvane-desktop-bridge/methods.h"

#include <stdexcept>

namespace holvane::bridge {

void MethodTable::Add(std::string name, Handler handler) {
  // Checked first because emplace would silently keep the old handler.
  if (rows_.contains(name)) throw std::logic_error("bridge method added twice: " + name);
  rows_.emplace(std::move(name), std::move(handler));
}

const Handler* MethodTable::Find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : rows_) out.push_back(name);
  return out;
}

void RegisterMethods(MethodTable& table) {
  // One line per area; each area's rows live in that area's file.
  AddDaemonMethods(table);
  AddAccountMethods(table);
  AddAuthMethods(table);
  AddFileMethods(table);
}

Value SortedObject(std::map<std::string, Value> members) {
  Value out = Value::object();
  // The map iterates in key order and ordered_json keeps insertion order, so {b, a} is written a,
  // b.
  for (auto& [key, value] : members) out.emplace(key, std::move(value));
  return out;
}

}  // namespace holvane::bridge
