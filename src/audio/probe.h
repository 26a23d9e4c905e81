// Container guess from the leading bytes of a file or buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::audio {

enum class Format : int { Wav = 0, Mp3 = 1, Flac = 2, Ogg = 3, Mp4 = 4, Other = 5 };

// "wav", "mp3", "flac", "ogg", "mp4"; "other" for anything else.
const char* format_name(Format f);
Format sniff_buf(const uint8_t* data, size_t n);
// Reads at most 16 bytes; a file that cannot be opened is Other.  Never throws.
Format sniff(const std::string& path);

}  // namespace orvane::audio
