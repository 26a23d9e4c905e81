// Output modes and edge padding of the spectral operations, and their parsers.
#pragma once
#include <string>

namespace orvane::cpu {

enum class Output { Complex = 0, Magnitude = 1, Power = 2, DB = 3 };
enum class PadMode { Constant = 0, Reflect = 1 };

// Exact, case-sensitive; unknown names throw std::invalid_argument.
Output parse_output(const std::string& name);
PadMode parse_pad_mode(const std::string& name);

}  // namespace orvane::cpu
