/*
 * Serialises a JSON value to compact text by walking it recursively and appending to one string.
 * The public encoders differ in the Escapes they choose, which travel through appendValue to
 * appendString for keys and string values alike. A float that is NaN or infinite stops the walk,
 * and encode then returns the error without the partial text.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/text_forms.h"

namespace holvane {

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// What is escaped beyond JSON's own requirement (the quotation mark, the
// backslash, controls).
struct Escapes {
  bool html;            // "<", ">", "&"
  bool lineSeparators;  // U+2028, U+2029
};

void appendString(std::string& out, std::string_view s, Escapes escapes);

template <typename Json>
Result<void> appendValue(std::string& out, const Json& v, Escapes escapes) {
  // Both JSON types share one value_t enumeration, so these labels serve either instantiation.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key(), escapes);
        out += ':';
        if (auto r = appendValue(out, it.value(), escapes); !r) return r;
      }
      out += '}';
      return Ok();
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = appendValue(out, item, escapes); !r) return r;
      }
      out += ']';
      return Ok();
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const typename Json::string_t&>(), escapes);
      return Ok();
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return Ok();
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return Ok();
    // Kept apart from the signed case because values above the int64_t maximum would otherwise
    // come out negative.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return Ok();
    case nlohmann::json::value_t::number_float:
      return AppendJsonFloat(out, v.template get<double>());
    default:  // null, and kinds JSON has no text for
      out += "null";
      return Ok();
  }
}

template <typename Json>
Result<std::string> encode(const Json& value, Escapes escapes) {
  std::string out;
  if (auto r = appendValue(out, value, escapes); !r) return Fail(r.error());
  return out;
}

Escapes escapesFor(HtmlChars html) { return {.html = html == HtmlChars::kEscaped, .lineSeparators = true}; }

void appendString(std::string& out, std::string_view s, Escapes escapes) {
  out += '"';
  while (!s.empty()) {
    // Plain char may be signed; without the cast a byte such as 0xE4 would be negative and pass
    // for ASCII below.
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (escapes.html) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t rune = 0;
    int len = DecodeUtf8(s, rune);
    if (len == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if ((rune == 0x2028 || rune == 0x2029) && escapes.lineSeparators) {
      appendEscape(out, static_cast<unsigned>(rune));
    } else {
      out.append(s.substr(0, static_cast<size_t>(len)));
    }
    s.remove_prefix(static_cast<size_t>(len));
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, HtmlChars html) { appendString(out, s, escapesFor(html)); }

Result<void> AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return Failf("json: unsupported value: {}", v);
  double magnitude = std::fabs(v);
  // Zero is excluded so that it prints as "0" and not in exponent form.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // The longest fixed text is a sign, "0.", five zeros and 17 digits, 25 characters in all, so the
  // buffer cannot overflow.
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7"; positive exponents keep their two digits.
    size_t n = text.size();
    // In "1e-07" n is 5 and the 0 at index 3 goes. "1e-10" has a 1 there, and in "1e-100" the 'e'
    // sits one place further left, so both stay as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
  return Ok();
}

Result<std::string> EncodeJson(const nlohmann::json& value, HtmlChars html) { return encode(value, escapesFor(html)); }
Result<std::string> EncodeJson(const nlohmann::ordered_json& value, HtmlChars html) {
  return encode(value, escapesFor(html));
}

Result<std::string> EncodeJsonRequiredEscapes(const nlohmann::json& value) {
  return encode(value, Escapes{.html = false, .lineSeparators = false});
}

}  // namespace holvane
