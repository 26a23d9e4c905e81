/*
 * Joins the tag and message into one string and throws it.
 */
#include "audio/error.h"

#include <stdexcept>

namespace orvane::audio::detail {

void fail(const char* who, const std::string& msg) {
  throw std::runtime_error(std::string("orvane/") + who + ": " + msg);
}

}  // namespace orvane::audio::detail
