// The one error form of the audio module: "orvane/<tag>: <message>".
#pragma once
#include <string>

namespace orvane::audio::detail {

// Throws std::runtime_error("orvane/" + who + ": " + msg).
[[noreturn]] void fail(const char* who, const std::string& msg);

}  // namespace orvane::audio::detail
