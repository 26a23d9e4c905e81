#include "audio/probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/container_probe.h"
#include "audio/decode/byte_order.h"
#include "audio/decode/wav_layout.h"
#include "audio/file_map.h"
#include "audio/frame_runs.h"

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

// Integer PCM or float (format tag 1 or 3) whose block alignment and byte
// rate both state blocks of no whole number of the frames its channels and
// sample size make: the header names two layouts.  Such a file is left to FFmpeg, which refuses
// it on every road, rather than read as one reading by one road and another
// by the next (wav_fields_name_another_frame).
bool pcm_align_contradicts(const uint8_t* f, uint64_t size) {
  if (size < 16) return false;
  const uint16_t tag = fmt_tag(f, size);
  return (tag == 1 || tag == 3) &&
         wav_fields_name_another_frame(le16(f + 2), le16(f + 14), le16(f + 12), le32(f + 8),
                                       le32(f + 4));
}

// Wave64: the fmt chunk's verdict (GUID-named chunks with 64-bit sizes that
// count their own 24-byte header).
bool w64_reader_takes(const uint8_t* d, size_t n) {
  size_t p = 40;
  while (p + 24 <= n) {
    const uint64_t size = le64(d + p + 16);
    if (size < 24) return true;
    if (std::memcmp(d + p, "fmt ", 4) == 0)
      return !pcm_align_contradicts(d + p + 24, std::min<uint64_t>(size - 24, n - p - 24));
    if (std::memcmp(d + p, "data", 4) == 0) return true;
    const uint64_t next = p + ((size + 7) & ~uint64_t{7});
    if (next <= p || next > n) return true;
    p = static_cast<size_t>(next);
  }
  return true;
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
  if (n >= 40 && std::memcmp(d, "riff", 4) == 0) return w64_reader_takes(d, n);
  const int form = riff_form_verdict(d, n);
  if (form >= 0) return form == 1;
  size_t p = 12;
  while (p + 8 <= n) {
    const uint64_t size = le32(d + p + 4);
    if (std::memcmp(d + p, "fmt ", 4) == 0) {
      const uint64_t have = std::min<uint64_t>(size, n - p - 8);
      return !foreign_stream_tag(fmt_tag(d + p + 8, have)) &&
             !pcm_align_contradicts(d + p + 8, have);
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

// The WAV reader reads a file from its first byte: a WAV stream behind an
// ID3v2 tag is FFmpeg's, which is given the stream alone (stream_front).
Format read_route(Format f, const uint8_t* data, size_t n) {
  if (f != Format::Wav) return f;
  return front_tags_size(data, n) > 0 || !wav_reader_takes(data, n) ? Format::Other : f;
}
Format read_route(Format f, const std::string& path) {
  if (f != Format::Wav) return f;
  FileMap fm;
  return fm.map(path) ? read_route(f, fm.data, fm.size) : f;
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

namespace {

// Bytes of an APEv2 tag with a header at the start of `d` (the header's
// size counts the items and the footer, not the header itself); 0 where
// none begins there.
size_t apev2_size(const uint8_t* d, size_t n) {
  if (!d || n < 32 || std::memcmp(d, "APETAGEX", 8) != 0) return 0;
  const uint32_t flags = le32(d + 20);
  if (!(flags & 0x80000000u) || !(flags & 0x20000000u)) return 0;  // not a header
  return 32 + size_t{le32(d + 12)};
}

}  // namespace

size_t front_tags_size(const uint8_t* d, size_t n, bool* apev2) {
  if (apev2) *apev2 = false;
  size_t at = 0;
  while (at < n) {
    size_t tag = id3v2_size(d + at, n - at);
    const bool ape = tag == 0;
    if (ape) tag = apev2_size(d + at, n - at);
    if (tag == 0 || tag > n - at) break;
    if (ape && apev2) *apev2 = true;
    at += tag;
  }
  return at;
}

bool flac_behind_damaged_marker(const uint8_t* d, size_t n) {
  // A first metadata block of type 0 (the last one or not) and 34 bytes,
  // whose 20-bit sample rate is not 0.
  return d && n >= 21 && (d[4] & 0x7F) == 0 && d[5] == 0 && d[6] == 0 && d[7] == 34 &&
         (d[18] != 0 || d[19] != 0 || (d[20] & 0xF0) != 0);
}

namespace {

// What the bytes at the start of a stream (with no tag in front) are.
// `known` tells a format from a guess: bytes that are none of these.
struct Plain {
  Format format = Format::Other;
  size_t front = 0;
  bool known = false;
};

// The first four bytes name a container FFmpeg reads (AIFF, CAF, WavPack,
// Matroska and WebM, AU, ASF, Monkey's Audio, TTA, Musepack, AMR, DSF,
// DSDIFF): its payload is not looked through for frames of another format.
bool names_container(const uint8_t* d) {
  static const char* const kMagic[] = {"FORM", "caff", "wvpk", "\x1A\x45\xDF\xA3", ".snd",
                                       "\x30\x26\xB2\x75", "MAC ", "TTA1", "MPCK", "#!AM",
                                       "DSD ", "FRM8"};
  for (const char* m : kMagic)
    if (std::memcmp(d, m, 4) == 0) return true;
  return false;
}

// An ADTS or AC-3 header in front of MPEG audio frames whose own frames do
// not follow it (one frame of another stream, or a lone header): the
// stream whose frames chain is what the input holds, not the first header.
// FFmpeg had been given the lone frame alone (1,024 samples at its rate in
// place of the MP3 behind it) or a header that ran into the MP3 (refused).
bool stray_frame_before_mpeg(const uint8_t* d, size_t n) {
  const bool adts = adts_sync(d), ac3 = d[0] == 0x0B && d[1] == 0x77;
  if (!adts && !ac3) return false;
  if (frames_chain(adts ? FrameKind::Adts : FrameKind::Ac3, d, n, 0)) return false;
  return mpeg_frames_start(d, n, 1, kMaxJunk) < n;
}

Plain sniff_plain(const uint8_t* d, size_t n) {
  if (n <= 3) return {};
  auto at = [d](size_t off, const char* tag, size_t len) {
    return std::memcmp(d + off, tag, len) == 0;
  };
  // "riff" is how a Wave64 header begins.  A RIFF of another form (AVI)
  // is no WAV file.
  if (n >= 12 && at(0, "RIFF", 4) && at(8, "AVI ", 4)) return {Format::Other, 0, true};
  if (at(0, "RIFF", 4) || at(0, "RF64", 4) || at(0, "riff", 4)) return {Format::Wav, 0, true};
  if (at(0, "fLaC", 4)) return {Format::Flac, 0, true};
  if (at(0, "OggS", 4)) return {Format::Ogg, 0, true};
  if (n >= 8 && at(4, "ftyp", 4)) return {Format::Mp4, 0, true};
  if (stray_frame_before_mpeg(d, n)) return {Format::Mp3, 0, true};
  if (adts_sync(d) || (d[0] == 0x0B && d[1] == 0x77) || names_container(d))
    return {Format::Other, 0, true};
  // Two sync bytes are an MPEG audio frame only where frames follow: a
  // stray 0xFF in front of ADTS frames reads as one.
  const bool mpeg_sync = d[0] == 0xFF && d[1] >= 0xE0;
  if (mpeg_sync && frames_chain(FrameKind::Mpeg, d, n, 0)) return {Format::Mp3, 0, true};
  if (!mpeg_sync && flac_behind_damaged_marker(d, n)) return {Format::Flac, 0, true};
  // Junk in front of bare ADTS or AC-3 frames: FFmpeg reads the frames
  // alone (its probe may not look as far, and takes them for something else).
  // Not in a container FFmpeg's probe knows (an MPEG transport stream of
  // AC-3 holds runs of whole frames between its packet headers), which its
  // first bytes show: the probe is given those up to the frames, as their
  // own probe on many frames costs time that grows with their square (250
  // ms for 480 KB of AC-3).
  const size_t frames = bare_frames_start(d, n, kMaxJunk);
  if (frames < n && !probe_names_container(d, n, std::max<size_t>(frames + 1, 2048)))
    return {Format::Other, frames, true};
  // A damaged first frame: the MP3 reader looks for the frames after it.
  return {mpeg_sync ? Format::Mp3 : Format::Other, 0, mpeg_sync};
}

}  // namespace

Sniffed sniff_stream(const uint8_t* d, size_t n) {
  if (!d || n <= 3) return {};
  const bool id3 = std::memcmp(d, "ID3", 3) == 0;
  // Internet radio, podcast tools and taggers put ID3v2 tags in front of
  // other formats too, and some an APEv2 tag: what follows the tags
  // decides.  MP3 readers take the tags themselves; every other reader is
  // given the stream behind them.
  bool apev2 = false;
  const size_t tag = front_tags_size(d, n, &apev2);
  // FFmpeg reads MP3 behind ID3v2 tags itself, but not behind an APEv2 tag
  // (it would take the first frame for audio after junk and keep the
  // encoder delay its tag states): such a stream is given it from behind
  // the tags.
  const Sniffed mp3{Format::Mp3, apev2 ? tag : 0};
  if (tag == 0 && !id3) {
    const Plain p = sniff_plain(d, n);
    return {p.format, p.front};
  }
  // A tag whose size runs past the end: nothing behind it to tell by.
  const bool cut_tag = n - tag >= 3 && std::memcmp(d + tag, "ID3", 3) == 0;
  if (tag == 0 || tag + 2 > n || cut_tag) return id3 ? Sniffed{Format::Mp3, 0} : Sniffed{};
  if (adts_sync(d + tag) && !stray_frame_before_mpeg(d + tag, n - tag))
    return {Format::Other, tag};
  if (n - tag <= 3) return mp3;  // too little behind the tag to tell
  const Plain p = sniff_plain(d + tag, n - tag);
  if (p.format == Format::Mp3) return mp3;
  if (p.known) return {p.format, tag + p.front};
  // MPEG audio frames further on: bytes between the tag and the first
  // frame, which the MP3 reader passes over.  Anything else is a format
  // FFmpeg's probe knows, or none, past the tag.
  if (mpeg_frames_start(d, n, tag, kMaxJunk) < n) return mp3;
  return {Format::Other, tag};
}

Format sniff_buf(const uint8_t* d, size_t n) { return sniff_stream(d, n).format; }

size_t stream_front(const uint8_t* d, size_t n) { return sniff_stream(d, n).front; }

InputKind input_kind(const uint8_t* d, size_t n) {
  InputKind k;
  k.sniffed = sniff_stream(d, n);
  k.route = read_route(k.sniffed.format, d, n);
  return k;
}

InputKind input_kind(const std::string& path) {
  FileMap fm;
  if (fm.map(path)) return input_kind(fm.data, fm.size);
  // As sniff reads a file it cannot map; read_route then keeps its format.
  uint8_t buf[4096];
  InputKind k;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return k;
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  k.sniffed = sniff_stream(buf, n);
  k.route = k.sniffed.format;
  return k;
}

Format sniff(const std::string& path) {
  // The whole file: a guess is confirmed by the frames after the first.
  FileMap fm;
  if (fm.map(path)) return sniff_buf(fm.data, fm.size);
  uint8_t buf[4096];
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Format::Other;
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return sniff_buf(buf, n);
}

}  // namespace orvane::audio
