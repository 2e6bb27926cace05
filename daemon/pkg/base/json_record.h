// Plain records with a fixed JSON form, read and written by one member list.
//
// A record lists its members once, in JSON order, in a `Members` function
// found next to the record's type (the same namespace):
//
//   template <typename S, typename V>
//   requires jsonrecord::RecordRef<S, PeerInfo>
//   void Members(S& r, V& v) {
//     v("id", r.ID);
//     v("user_id", r.UserID, jsonrecord::When::kOmitEmpty);
//   }
//
// The writer and the reader are the two visitors handed to it, so they
// always agree. Members are texts, booleans, integers, doubles, lists of
// these, nested records, and JSON values carried as they are
// (nlohmann::ordered_json; omitted when null).
//
// Writing: members in list order; kOmitEmpty leaves a member out when it
// holds "", false, 0, an empty list or null, and kNullWhenEmpty writes such
// a member as null. Reading: unknown members are
// ignored, absent and null ones keep their zero value, and a member of the
// wrong JSON type fails the whole record ("peer: id: want a string, got
// number"); integers must be integers (1.5 and 1e3 are not) and fit.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace holvane::jsonrecord {

enum class When {
  kAlways,
  kOmitEmpty,
  kNullWhenEmpty,  // an empty list is written as null
};

// Lets one Members function serve both the const record (writing) and the
// mutable one (reading).
template <typename S, typename R>
concept RecordRef = std::is_same_v<std::remove_const_t<S>, R>;

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
constexpr bool kIsScalar = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

template <typename T>
constexpr bool kIsJson = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

}  // namespace detail

// The writing visitor.
class Writer {
 public:
  template <typename T>
  void operator()(const char* key, const T& value, When when = When::kAlways) {
    if (when != When::kAlways && isEmpty(value)) {
      if (when == When::kNullWhenEmpty) out[key] = nullptr;
      return;
    }
    out[key] = Encode(value);
  }

  template <typename T>
  static nlohmann::ordered_json Encode(const T& value) {
    if constexpr (detail::kIsScalar<T> || detail::kIsJson<T>) {
      return value;
    } else if constexpr (detail::IsVector<T>::value) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& item : value) arr.push_back(Encode(item));
      return arr;
    } else {
      Writer w;
      Members(value, w);
      return std::move(w.out);
    }
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::object();

 private:
  template <typename T>
  static bool isEmpty(const T& value) {
    if constexpr (detail::IsVector<T>::value) {
      return value.empty();
    } else if constexpr (detail::kIsJson<T>) {
      return value.is_null();
    } else if constexpr (requires { value == T{}; }) {
      return value == T{};
    } else {
      return false;  // a nested record without a comparison is never empty
    }
  }
};

// The reading visitor over a parsed value (nlohmann::json or ordered_json);
// the first error is kept and stops the reading.
template <typename Json>
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}

  template <typename T>
  void operator()(const char* key, T& out, When = When::kAlways) {
    if (err) return;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (auto r = Decode(*it, out); !r) err = Error::Wrap(key, r.error());
  }

  template <typename T>
  static Result<void> Decode(const Json& v, T& out) {
    if constexpr (detail::kIsJson<T>) {
      out = T(v);
      return Ok();
    } else if constexpr (detail::IsVector<T>::value) {
      if (!v.is_array()) return Fail(wrongType("an array", v));
      out.clear();
      for (size_t i = 0; i < v.size(); i++) {
        typename T::value_type item{};
        if (!v[i].is_null()) {
          if (auto r = Decode(v[i], item); !r) return Fail(fmt::format("[{}]", i), r.error());
        }
        out.push_back(std::move(item));
      }
      return Ok();
    } else if constexpr (detail::kIsScalar<T>) {
      return decodeScalar(v, out);
    } else {
      if (!v.is_object()) return Fail(wrongType("an object", v));
      // Value-initialised, to the same members as T{}: GCC 12's optimised
      // build takes the strings of a braced temporary for uninitialised.
      out = T();
      Reader r(v);
      Members(out, r);
      if (r.err) return Fail(*r.err);
      return Ok();
    }
  }

  std::optional<Error> err;

 private:
  static Error wrongType(const char* want, const Json& v) { return Errorf("want {}, got {}", want, v.type_name()); }

  static Result<void> decodeScalar(const Json& v, std::string& out) {
    if (!v.is_string()) return Fail(wrongType("a string", v));
    out = v.template get<std::string>();
    return Ok();
  }
  static Result<void> decodeScalar(const Json& v, bool& out) {
    if (!v.is_boolean()) return Fail(wrongType("a boolean", v));
    out = v.template get<bool>();
    return Ok();
  }
  static Result<void> decodeScalar(const Json& v, double& out) {
    if (!v.is_number()) return Fail(wrongType("a number", v));
    out = v.template get<double>();
    return Ok();
  }
  static Result<void> decodeScalar(const Json& v, int64_t& out) {
    if (!v.is_number_integer()) return Fail(wrongType("an integer", v));
    if (v.is_number_unsigned() &&
        v.template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Error("integer out of range"));
    }
    out = v.template get<int64_t>();
    return Ok();
  }
  static Result<void> decodeScalar(const Json& v, uint64_t& out) {
    if (!v.is_number_unsigned()) {
      if (v.is_number_integer()) return Fail(Error("integer out of range"));
      return Fail(wrongType("an integer", v));
    }
    out = v.template get<uint64_t>();
    return Ok();
  }

  const Json& j_;
};

// The record's JSON value, members in their fixed order.
template <typename T>
nlohmann::ordered_json Encode(const T& record) {
  return Writer::Encode(record);
}

// Reads a record from a parsed value, which must be an object.
template <typename Json, typename T>
Result<void> Decode(const Json& j, T& out) {
  return Reader<Json>::Decode(j, out);
}

}  // namespace holvane::jsonrecord
