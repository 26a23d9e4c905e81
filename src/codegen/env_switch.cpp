/*
 * Copies environment values into owned strings and parses them as ints, so that a caller can tell
 * an unset variable, text without a number and a value outside int apart.
 */
#include "codegen/env_switch.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace orvane {
namespace codegen {

std::optional<std::string> env_copy(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

EnvInt parse_env_int(const std::string& text, int& v) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so a stale ERANGE has to be cleared first.
  errno = 0;
  const long r = std::strtol(begin, &end, 10);
  if (end == begin) return EnvInt::NoDigits;
  if (errno == ERANGE || r > INT_MAX || r < INT_MIN) return EnvInt::Overflow;
  v = static_cast<int>(r);
  return EnvInt::Ok;
}

bool env_starts_with(const std::optional<std::string>& text, char c) {
  return text && !text->empty() && (*text)[0] == c;
}

}  // namespace codegen
}  // namespace orvane
