// Container guess from the leading bytes of a file or buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::audio {

enum class Format : int { Wav = 0, Mp3 = 1, Flac = 2, Ogg = 3, Mp4 = 4, Other = 5 };

// "wav", "mp3", "flac", "ogg", "mp4"; "other" for anything else.
const char* format_name(Format f);
// What a file or buffer holds, and where its stream begins: `front` bytes
// (a tag, junk) stand in front of it that FFmpeg is not given, 0 for none.
struct Sniffed {
  Format format = Format::Other;
  size_t front = 0;
};
// The format is decided by what stands behind a leading ID3v2 tag: MP3
// keeps its tag (front 0), any other stream is read from behind it (an ADTS
// stream is Other).  A guess from two sync bytes holds only where the frames
// after the first follow it: MPEG audio is Mp3 where its frames chain (also
// behind a lone ADTS or AC-3 header whose own frames do not), and bare ADTS
// or AC-3 frames that make the rest of the input behind bytes that are none
// (junk) are Other, read from their first frame.  A FLAC
// stream whose marker is damaged is still Flac where its stream info shows
// it (below).
Sniffed sniff_stream(const uint8_t* data, size_t n);
Format sniff_buf(const uint8_t* data, size_t n);
// sniff_stream's front.
size_t stream_front(const uint8_t* data, size_t n);
// sniff_buf of the whole file (mapped; its first 4096 bytes where it cannot
// be); a file that cannot be opened is Other.  Never throws.
Format sniff(const std::string& path);

// The one reading of an input's leading bytes that every step of its read
// takes: what it sniffed as (sniff_stream) and the road it is read by
// (read_route).  A sniff may read far into the input (a guess is confirmed
// by the frames after the first, junk is looked through for frames), so an
// input is sniffed once and the result handed down.
struct InputKind {
  Sniffed sniffed;
  Format route = Format::Other;
};
InputKind input_kind(const uint8_t* data, size_t n);
// The same for a file, as sniff and read_route of its path take it.
InputKind input_kind(const std::string& path);

// False for a RIFF file that the WAV reader leaves to FFmpeg: a form type
// other than WAVE (AVI, for one), or a WAVE whose fmt chunk names a stream
// of another format (MPEG audio, WMA, AAC, AC-3, DTS) or PCM whose block
// alignment and byte rate both state blocks of no whole number of its
// frames (RIFF or Wave64; FFmpeg refuses it on every road).  True for anything
// else, a WAV file too damaged to follow included, so that its errors stay
// the WAV reader's.  The path form reads the header chunks up to the fmt
// chunk.
bool wav_reader_takes(const uint8_t* data, size_t n);
bool wav_reader_takes(const std::string& path);

// The format a file is read as, from what it sniffed as: Other (FFmpeg)
// for a RIFF file the WAV reader leaves to FFmpeg (wav_reader_takes) or
// one behind an ID3v2 tag, else `f` itself.
Format read_route(Format f, const uint8_t* data, size_t n);
Format read_route(Format f, const std::string& path);
// True where the built-in readers (WAV, MP3, FLAC) read audio stream
// `stream` of a file of route `route`: the first stream, the only one they
// know.  FFmpeg reads every other.  Every road decides by this, so that each
// reads a file's length, parts and trims as the others do.
bool builtin_reads(Format route, int stream);

// True when bytes 4-20 are what follows the "fLaC" marker of a FLAC stream
// (a stream info block with a sample rate), whatever bytes 0-3 hold.
bool flac_behind_damaged_marker(const uint8_t* data, size_t n);

// Bytes taken by an ID3v2 tag at the start of `data` (header, body and any
// footer, from the header's syncsafe size); 0 when `data` does not begin
// with a tag header.
size_t id3v2_size(const uint8_t* data, size_t n);

// Bytes taken by the tags at the start of `data` that taggers put in front
// of a stream of any format: ID3v2 tags (one or more in a row) and an APEv2
// tag with a header.  0 where none begins the data; never more than `n`.
// `apev2`, where given, is set when an APEv2 tag is among them.
size_t front_tags_size(const uint8_t* data, size_t n, bool* apev2 = nullptr);

}  // namespace orvane::audio
