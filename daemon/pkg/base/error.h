// Errors as values.
//
// An Error carries a lower-case text and, optionally, the error that caused
// it. Each step that passes an error on puts its own short context before
// the cause ("register peer: " + cause), and a caller can still recognise a
// named error anywhere in the chain with Is(). Named errors are created once
// with Error::Named and compared by identity, never by text.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace holvane {

class Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string text);

  // A named error: a fixed condition with a fixed text that callers test for
  // with Is(). Define these once, as constants.
  static Error Named(std::string text);

  // "context: cause" with the cause kept recognisable.
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose whole text is given (the cause's text usually stands in
  // it somewhere) and whose cause stays recognisable.
  static Error WithCause(std::string text, const Error& cause);

  // An error that carries a typed detail (a status code, a refusal word),
  // found again with As<T>() anywhere in the chain.
  template <typename T>
  static Error WithDetail(std::string text, T detail) {
    Error e(std::move(text));
    e.node_->detail = std::move(detail);
    return e;
  }

  // Both at once: a whole text, a typed detail, and a cause that stays
  // recognisable (its own details included).
  template <typename T>
  static Error WithDetail(std::string text, T detail, const Error& cause) {
    Error e = WithCause(std::move(text), cause);
    e.node_->detail = std::move(detail);
    return e;
  }

  const std::string& Text() const { return node_->text; }
  // The direct cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error in its cause chain is `target`
  // (the same named error, or the very same error value).
  bool Is(const Error& target) const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  std::shared_ptr<Node> node_;
};

// Formatting helpers: Errorf("control fetch-config: HTTP {}: {}", ...).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace holvane

template <>
struct fmt::formatter<holvane::Error> : fmt::formatter<std::string_view> {
  auto format(const holvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
