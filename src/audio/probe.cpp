#include "audio/probe.h"

#include <cstdio>
#include <cstring>

namespace orvane::audio {

const char* format_name(Format f) {
  switch (f) {
    case Format::Wav: return "wav";
    case Format::Mp3: return "mp3";
    case Format::Flac: return "flac";
    case Format::Ogg: return "ogg";
    case Format::Mp4: return "mp4";
    default: return "other";
  }
}

Format sniff_buf(const uint8_t* d, size_t n) {
  if (!d || n <= 3) return Format::Other;
  auto at = [d](size_t off, const char* tag, size_t len) {
    return std::memcmp(d + off, tag, len) == 0;
  };
  // "riff" is how a Wave64 header begins.
  if (at(0, "RIFF", 4) || at(0, "RF64", 4) || at(0, "riff", 4)) return Format::Wav;
  if (at(0, "fLaC", 4)) return Format::Flac;
  if (at(0, "OggS", 4)) return Format::Ogg;
  if (n >= 8 && at(4, "ftyp", 4)) return Format::Mp4;
  if (at(0, "ID3", 3)) return Format::Mp3;
  // An ADTS (AAC) header has a 12-bit sync and layer bits 00, which no MPEG
  // audio frame uses: it goes to FFmpeg, not to the MP3 decoder.
  if (d[0] == 0xFF && (d[1] & 0xF6) == 0xF0) return Format::Other;
  if (d[0] == 0xFF && d[1] >= 0xE0) return Format::Mp3;  // MPEG audio sync
  return Format::Other;
}

Format sniff(const std::string& path) {
  uint8_t buf[16] = {0};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Format::Other;
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return sniff_buf(buf, n);
}

}  // namespace orvane::audio
