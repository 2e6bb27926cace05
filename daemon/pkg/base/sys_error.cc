/*
 * Builds errors from errno values, carrying the number as a detail beside the text so that ErrnoOf
 * need not parse words.
 */
#include "base/sys_error.h"

#include <cstring>

#include "base/strings.h"

namespace holvane {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text's address, which need not be buf.
  return LowerFirstWord(::strerror_r(errnum, buf, sizeof buf));
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(ErrnoText(errnum));
  return Error::WithDetail(std::move(text), Errno{errnum});
}

int ErrnoOf(const Error& err) {
  const Errno* e = err.As<Errno>();
  return e ? e->value : 0;
}

}  // namespace holvane
