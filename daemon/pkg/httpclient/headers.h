// HTTP header fields: an ordered list with case-insensitive look-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holvane::httpclient {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Replaces every field named `name` (any case) with one field.
  void Set(std::string name, std::string value);
  // Adds a field, keeping those of the same name.
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  // The value of the first field named `name` (any case), "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A field name is an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool ValidFieldName(std::string_view name);
// A field value holds no CR, LF or NUL, so it cannot start a new field.
bool ValidFieldValue(std::string_view value);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace holvane::httpclient
