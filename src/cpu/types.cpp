/*
 * Turns the option strings of the spectral operations into enum values by comparing them with each
 * accepted spelling; the spellings quoted in the error texts are written out by hand and must
 * follow the comparisons.
 */
#include "cpu/types.h"

#include <stdexcept>

namespace orvane::cpu {

Output parse_output(const std::string& name) {
  if (name == "complex") return Output::Complex;
  if (name == "magnitude") return Output::Magnitude;
  if (name == "power") return Output::Power;
  if (name == "db") return Output::DB;
  throw std::invalid_argument(
      "output must be one of ('complex', 'magnitude', 'power', 'db'); got '" + name + "'");
}

PadMode parse_pad_mode(const std::string& name) {
  if (name == "constant") return PadMode::Constant;
  if (name == "reflect") return PadMode::Reflect;
  throw std::invalid_argument("pad_mode must be 'constant' or 'reflect'; got '" + name + "'");
}

}  // namespace orvane::cpu
