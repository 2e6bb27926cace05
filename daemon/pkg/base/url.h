// URLs as the clients of the servers outside the system build them: a URL
// split into its parts and put together again, query parameters in form
// encoding, and one path segment escaped so that no value can change the
// path around it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holvane {

// "scheme://userinfo@host:port/path?query#fragment". Parts are kept as
// written (escapes included), except the scheme, which is lower-cased.
struct URL {
  std::string scheme;         // "https"; empty for a relative reference
  std::string userinfo;       // without the "@"
  std::string host;           // without brackets: "example.com", "2001:db8::1"
  std::string port;           // digits only, or empty
  std::string path;           // "/base"
  std::string rawQuery;       // without the "?"
  std::string fragment;       // without the "#"
  bool hasAuthority = false;  // the URL had "//" after the scheme

  // host[:port], with an IPv6 host in brackets.
  std::string Authority() const;
  // The whole URL again.
  std::string String() const;
};

// Splits `text` into its parts. Fails, with the reason alone, on control
// characters ("invalid control character in URL"), a bad scheme ("missing
// protocol scheme"), an unclosed "[" or a port that is not a number
// ("invalid port \":x\" after host").
Result<URL> ParseURL(std::string_view text);

// `s` in form encoding: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// `s` as one path segment: letters, digits and "-_.~$&+:=@" stay, every
// other byte (the "/" among them) becomes %XX.
std::string PathEscape(std::string_view s);

// `s` with every byte outside RFC 3986's unreserved set (letters, digits
// and "-._~") as %XX: an id that stays one path segment, and one that no
// server or client library reads as a dot segment, whatever its rules for
// the other characters. Ordinary ids come out unchanged.
std::string PercentEncode(std::string_view s);

// Undoes %XX escapes (and "+" as a space when `plusIsSpace`); fails on a
// "%" without two hexadecimal digits: `invalid URL escape "%zz"`.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

// Query parameters by key, each key with its values in order. Encode()
// writes the keys sorted, in form encoding: "a=1&b=x+y&b=2".
class QueryValues {
 public:
  // The pairs of a raw query; pairs whose escapes are broken are dropped.
  static QueryValues Parse(std::string_view rawQuery);

  void Set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }
  void Add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }
  void Del(const std::string& key) { values_.erase(key); }
  // The first value of `key`, or "".
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace holvane
