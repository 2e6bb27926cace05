// Result<T>: a value or an Error. Result<void> is success or an Error.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace holvane {

template <typename T = void>
using Result = tl::expected<T, Error>;

// return Fail(err);  or  return Fail("read key", cause) for "read key: <cause>".
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return tl::unexpected<Error>(Error::Wrap(context, cause));
}
template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace holvane
