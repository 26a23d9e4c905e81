// Reading the environment switches of kernel generation. Each switch is read
// once per process by its owner into a function-local static; these helpers
// only copy and parse the text, so nothing keeps a pointer into the
// environment (a later setenv may free the storage getenv returned).
#pragma once
#include <optional>
#include <string>

namespace orvane {
namespace codegen {

// A copy of the variable's value, or nothing when it is unset.
std::optional<std::string> env_copy(const char* name);

// Outcome of parsing a decimal integer with strtol's rules (leading blanks
// and a sign accepted, parsing stops at the first non-digit).
enum class EnvInt { NoDigits, Ok, Overflow };

// Parses `text`; on Ok, `v` holds the value (it fits an int).
EnvInt parse_env_int(const std::string& text, int& v);

// True when the variable is set and its first character is `c`.
bool env_starts_with(const std::optional<std::string>& text, char c);

}  // namespace codegen
}  // namespace orvane
