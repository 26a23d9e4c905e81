// A gapless libmpg123 decoder over bytes held in memory (a mapped file or a
// caller's buffer).  Positions and counts are in frames (one sample per
// channel) after gapless trimming: the encoder delay and padding that a
// LAME/Info tag announces are removed, as every MP3 road of the module
// requires.
#pragma once
#include <cstddef>
#include <cstdint>

struct mpg123_handle_struct;

namespace orvane::audio {

class Mpg123Mem {
 public:
  enum class Out { F32, S16 };

  Mpg123Mem() = default;
  ~Mpg123Mem();
  Mpg123Mem(const Mpg123Mem&) = delete;
  Mpg123Mem& operator=(const Mpg123Mem&) = delete;

  // Opens the stream; `scan` walks the whole stream first so that the
  // length is exact and seeks use a full frame index.  False when no MPEG
  // audio stream is found.
  bool open(const uint8_t* data, size_t n, bool scan, Out out = Out::F32);

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // Frames of the stream: exact after a scan or from a LAME/Info tag,
  // otherwise libmpg123's estimate; -1 when unknown.
  int64_t length() const;
  // Reads up to `frames` interleaved frames (float or int16 by `out`);
  // returns the count, fewer only at the end, 0 after it.  Damaged frames
  // are skipped (the decoder resynchronises); a change of channel count or
  // rate ends the stream.
  int64_t read(void* dst, int64_t frames);
  // Sample-exact positioning; false on failure.  A successful seek makes
  // an ended stream readable again.
  bool seek(int64_t frame);
  // Whether the bytes are damaged without a length tag is known (see
  // seek): where they are, positions are reached by decoding from the start.
  void set_damaged(bool damaged) {
    walked_ = true;
    if (damaged) slow_seek_ = true;
  }

  // Exposed for the memory reader callbacks.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  // The byte at `patch_at_` is read as `patch_byte_` (a void frame count's
  // flag cleared, see mp3_void_count_flags); SIZE_MAX for none.
  size_t patch_at_ = SIZE_MAX;
  uint8_t patch_byte_ = 0;

 private:
  mpg123_handle_struct* h_ = nullptr;
  int channels_ = 0;
  int rate_ = 0;
  int bytes_per_sample_ = 4;
  bool scanned_ = false;
  bool ended_ = false;
  bool slow_seek_ = false;  // positions are reached by decoding from the start
  bool walked_ = false;     // the bytes were checked for damage (see seek)
  int errors_ = 0;          // failed reads without output since the last output
  // A false sync in damaged bytes can decode as a frame of another rate or
  // channel count: its samples become silence (the stream's index counts
  // them) once the stream's own layout comes back, owed to the reader in
  // `silence_`; `foreign_frames_` counts such samples in a row.
  bool foreign_ = false;
  int foreign_channels_ = 0;
  int64_t foreign_frames_ = 0;
  int64_t silence_ = 0;
  Out out_ = Out::F32;

  // Opens the stream afresh, unscanned, at its start.
  bool restart();
  void end_foreign();
};

// Opens `m` for the decode every MP3 road shares (the LAME/Info gapless
// trim applies) and sets `total` to the frames that decode delivers: the
// tag's count when a walk of the frame headers agrees with it, the walk's
// count for a stream without a tag, else (a tag that contradicts its data:
// a truncated, damaged or spliced stream) the count of a decode to the end.
// `indexed` (may be null) is false in that last case: the frame index then
// knows nothing of the gapless trim, so seeks are not sample-exact; so it is
// for a stream without a tag whose frame walk had to resynchronise
// (`resynced`, where the caller walked the bytes already: mp3_spans).
bool open_mp3_counted(Mpg123Mem& m, const uint8_t* data, size_t n, int64_t* total,
                      bool* indexed = nullptr, Mpg123Mem::Out out = Mpg123Mem::Out::F32,
                      const bool* resynced = nullptr);

// The frames the whole decode of `data` gives where its first frame carries
// a Xing or Info tag whose frame count a walk of the frames confirms (the
// encoder delay and padding trimmed); -1 otherwise.
int64_t mp3_tagged_length(const uint8_t* data, size_t n);

// True when the first MPEG audio frame of `data` carries a Xing or Info tag
// with a frame count, that is when the stream states its own length.  A
// count of 0 or 1 states none (see mp3_void_count_flags).
bool mp3_has_length_tag(const uint8_t* data, size_t n);

// Where the flags byte of the first frame's Xing or Info tag lies when the
// tag states a frame count of 0 or 1, which no stream after a tag frame
// has: the count is read as absent on every road (the tag frame passed
// over, nothing trimmed), as libmpg123 and FFmpeg read a tag that states
// none.  They had read such counts each its own way (FFmpeg trimmed the
// encoder delay, libmpg123 nothing or a frame more).  `n` for any other
// stream.
size_t mp3_void_count_flags(const uint8_t* data, size_t n);

// True when the first frame's Xing or Info tag is followed by an encoder
// delay or padding under a LAME tag id that is not "LAME" (nor "Lavc" or
// "Lavf", which FFmpeg's encoders write): a damaged tag whose trim no road
// trusts, so the stream decodes untrimmed on every road (the tag frame
// itself is still passed over).
bool mp3_untrusted_trim(const uint8_t* data, size_t n);

}  // namespace orvane::audio
