// Why the built-in FLAC or MP3 reader cannot open an input, where its bytes
// show it, so that a refusal names the field or the limit and not only the
// file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/probe.h"

namespace orvane::audio {

// ": " and the reason, to follow "cannot open <kind> <path>"; empty where
// the bytes show none.  `fmt` is the reader the input went to (Flac, Mp3).
std::string open_failure_reason(Format fmt, const uint8_t* data, size_t n);
// The same for a file, by the reader its sniff sends it to.
std::string open_failure_reason(const std::string& path);

}  // namespace orvane::audio
