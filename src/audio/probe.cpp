#include "audio/probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/decode/byte_order.h"
#include "audio/file_map.h"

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

namespace {

// An ADTS (AAC) header has a 12-bit sync and layer bits 00, which no MPEG
// audio frame uses: it goes to FFmpeg, not to the MP3 decoder.
bool adts_sync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

// Format tags of streams that are another format's in a RIFF wrapper:
// FFmpeg reads them as that format's decoder does, lengths included
// (libsndfile would count an MP3 stream's frames from its bit rate).
bool foreign_stream_tag(uint16_t tag) {
  switch (tag) {
    case 0x0050:  // MPEG audio layer 1 or 2
    case 0x0055:  // MPEG audio layer 3
    case 0x00FF:  // AAC
    case 0x0160:  // WMA 1
    case 0x0161:  // WMA 2
    case 0x0162:  // WMA 9 Professional
    case 0x0163:  // WMA 9 Lossless
    case 0x1600:  // AAC (ADTS)
    case 0x1610:  // AAC (HE)
    case 0x2000:  // AC-3
    case 0x2001:  // DTS
    case 0x706D:  // AAC (FAAD)
      return true;
    default:
      return false;
  }
}

// The format tag of a fmt chunk's body, that of its sub-format for an
// extensible one; 0 when the body is too short to tell.
uint16_t fmt_tag(const uint8_t* f, uint64_t size) {
  if (size < 2) return 0;
  const uint16_t tag = le16(f);
  if (tag != 0xFFFE) return tag;
  return size >= 26 ? le16(f + 24) : 0;
}

// What the first 12 bytes say: 1 the WAV reader takes the file whatever
// follows, 0 it does not, -1 the fmt chunk decides (a RIFF or RF64 WAVE).
int riff_form_verdict(const uint8_t* d, size_t n) {
  const bool riff = std::memcmp(d, "RIFF", 4) == 0;
  if (!riff && std::memcmp(d, "RF64", 4) != 0) return 1;  // Wave64 and the rest
  if (n < 12) return 1;
  if (std::memcmp(d + 8, "WAVE", 4) == 0) return -1;
  return riff ? 0 : 1;
}

}  // namespace

bool wav_reader_takes(const uint8_t* d, size_t n) {
  if (!d || n < 4) return true;
  const int form = riff_form_verdict(d, n);
  if (form >= 0) return form == 1;
  size_t p = 12;
  while (p + 8 <= n) {
    const uint64_t size = le32(d + p + 4);
    if (std::memcmp(d + p, "fmt ", 4) == 0) {
      const uint64_t have = std::min<uint64_t>(size, n - p - 8);
      return !foreign_stream_tag(fmt_tag(d + p + 8, have));
    }
    if (std::memcmp(d + p, "data", 4) == 0) return true;
    const uint64_t next = p + 8 + size + (size & 1);
    if (next > n) return true;
    p = static_cast<size_t>(next);
  }
  return true;
}

bool wav_reader_takes(const std::string& path) {
  FileMap fm;
  return !fm.map(path) || wav_reader_takes(fm.data, fm.size);
}

Format read_route(Format f, const uint8_t* data, size_t n) {
  return f == Format::Wav && !wav_reader_takes(data, n) ? Format::Other : f;
}
Format read_route(Format f, const std::string& path) {
  return f == Format::Wav && !wav_reader_takes(path) ? Format::Other : f;
}

bool builtin_reads(Format route, int stream) {
  return stream == 0 && (route == Format::Wav || route == Format::Mp3 || route == Format::Flac);
}

size_t id3v2_size(const uint8_t* d, size_t n) {
  if (!d || n < 10 || std::memcmp(d, "ID3", 3) != 0) return 0;
  const size_t body = size_t{d[6] & 0x7Fu} << 21 | size_t{d[7] & 0x7Fu} << 14 |
                      size_t{d[8] & 0x7Fu} << 7 | (d[9] & 0x7Fu);
  return 10 + body + ((d[5] & 0x10) ? 10 : 0);
}

bool flac_behind_damaged_marker(const uint8_t* d, size_t n) {
  // A first metadata block of type 0 (the last one or not) and 34 bytes,
  // whose 20-bit sample rate is not 0.
  return d && n >= 21 && (d[4] & 0x7F) == 0 && d[5] == 0 && d[6] == 0 && d[7] == 34 &&
         (d[18] != 0 || d[19] != 0 || (d[20] & 0xF0) != 0);
}

Format sniff_buf(const uint8_t* d, size_t n) {
  if (!d || n <= 3) return Format::Other;
  auto at = [d](size_t off, const char* tag, size_t len) {
    return std::memcmp(d + off, tag, len) == 0;
  };
  // "riff" is how a Wave64 header begins.  A RIFF of another form (AVI)
  // is no WAV file.
  if (n >= 12 && at(0, "RIFF", 4) && at(8, "AVI ", 4)) return Format::Other;
  if (at(0, "RIFF", 4) || at(0, "RF64", 4) || at(0, "riff", 4)) return Format::Wav;
  if (at(0, "fLaC", 4)) return Format::Flac;
  if (at(0, "OggS", 4)) return Format::Ogg;
  if (n >= 8 && at(4, "ftyp", 4)) return Format::Mp4;
  if (at(0, "ID3", 3)) {
    // Internet radio and podcast tools put tags in front of AAC and FLAC
    // too: what follows the tag decides.
    const size_t end = id3v2_size(d, n);
    if (end > 0 && end + 4 <= n && at(end, "fLaC", 4)) return Format::Flac;
    return end > 0 && end + 2 <= n && adts_sync(d + end) ? Format::Other : Format::Mp3;
  }
  if (adts_sync(d)) return Format::Other;
  if (d[0] == 0xFF && d[1] >= 0xE0) return Format::Mp3;  // MPEG audio sync
  if (flac_behind_damaged_marker(d, n)) return Format::Flac;
  return Format::Other;
}

Format sniff(const std::string& path) {
  uint8_t buf[24] = {0};  // enough for a FLAC stream info's sample rate
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Format::Other;
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  Format fmt = sniff_buf(buf, n);
  // A tag longer than the bytes read: what follows it decides.
  const size_t end = fmt == Format::Mp3 ? id3v2_size(buf, n) : 0;
  uint8_t after[4];
  if (end > 0 && std::fseek(f, static_cast<long>(end), SEEK_SET) == 0) {
    const size_t got = std::fread(after, 1, sizeof after, f);
    if (got == 4 && std::memcmp(after, "fLaC", 4) == 0) fmt = Format::Flac;
    else if (got >= 2 && adts_sync(after)) fmt = Format::Other;
  }
  std::fclose(f);
  return fmt;
}

}  // namespace orvane::audio
