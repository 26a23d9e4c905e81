// A gapless libmpg123 decoder over bytes held in memory (a mapped file or a
// caller's buffer).  Positions and counts are in frames (one sample per
// channel) after gapless trimming: the encoder delay and padding that a
// LAME/Info tag announces are removed, as every MP3 road of the module
// requires.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct mpg123_handle_struct;

namespace orvane::audio {

// libmpg123's frame index of a stream its scan read through: the byte
// offset of every `step`-th audio frame (the first after any tag frame is
// frame 0).  A seek positions by it; the scan that builds it reads every
// frame of the input, so it is taken once per input and handed to each
// decoder that seeks in it (the parts of a parallel decode).
struct Mp3FrameIndex {
  std::vector<int64_t> offsets;
  int64_t step = 0;
};

// What the frame walk of a stream (mp3_spans) tells every decoder of it:
// where the stream ends, the decoder being given nothing past it, and
// whether the walk had to look for a frame past bytes that are none.  The
// walk reads every frame header of the input, so it is taken once per input
// and handed to each decoder of it (the parts of a parallel decode, the
// decoders that count the length) instead of each walking it again.
struct ByteRange {
  size_t begin = 0, end = 0;
};
struct Mp3Walk {
  size_t end = 0;  // 0: no frame found
  bool resynced = false;
  // Bytes that are no frames between the stream's frames (junk, a damaged
  // stretch), from the frame they cut into to the frames that follow them
  // again: the decoders are given the frames around them, not them.
  std::vector<ByteRange> junk;
  // The first frame's Xing or Info tag states the stream's frames (above 1)
  // and bytes, and the frames hold them: walked, every one of them up to
  // the stated end, or, for info alone, probed (mp3_tag_vouches).  The
  // tag's length is then the stream's, with no scan to confirm it.
  bool vouched = false;
  // Where the walk saw every frame and vouched: the frame index libmpg123's
  // scan would build, which then is not run.
  Mp3FrameIndex index;
  // A last frame that the end of the input cuts short: where it begins
  // where its bytes lack some of its main data (0 for none), which no road
  // decodes (libmpg123 decodes no frame it lacks bytes of; FFmpeg's road is
  // not given it, so that no road makes samples of the missing bytes);
  // else the bytes it lacks (0 for none), none of which its decode uses:
  // libmpg123 is given zeros for them, as FFmpeg's decoder reads them, so
  // that the frame is decoded on every road.
  size_t cut = 0;
  size_t short_by = 0;
};
// The walk of `data`.
Mp3Walk mp3_walk(const uint8_t* data, size_t n);

class Mpg123Mem {
 public:
  enum class Out { F32, S16 };

  Mpg123Mem() = default;
  ~Mpg123Mem();
  Mpg123Mem(const Mpg123Mem&) = delete;
  Mpg123Mem& operator=(const Mpg123Mem&) = delete;

  // Opens the stream; `scan` walks the whole stream first so that the
  // length is exact and seeks use a full frame index.  False when no MPEG
  // audio stream is found.  `walk`, where given, is mp3_walk of the same
  // bytes, which is then not taken again.
  bool open(const uint8_t* data, size_t n, bool scan, Out out = Out::F32,
            const Mp3Walk* walk = nullptr);

  // The frame index of a stream opened with `scan` (false otherwise).
  bool frame_index(Mp3FrameIndex* out) const;
  // Takes the frame index a scan of the same bytes built (frame_index), in
  // place of the scan a seek would run; false where it cannot.
  bool take_index(const Mp3FrameIndex& index);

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

  // Exposed for the memory reader callbacks.  The decoder sees the stream
  // without the walk's junk: `size_` and `pos_` count the bytes it sees,
  // which `kept_` places in `data_` (empty: all of them, in place).
  struct Kept {
    size_t at = 0, bytes = 0, seen = 0;  // bytes of data_ from `at`, seen from `seen`
  };
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  // The last `zeros_` bytes of the `size_` the decoder sees are zeros after
  // the input (a last frame cut short, see Mp3Walk::short_by).
  size_t zeros_ = 0;
  std::vector<Kept> kept_;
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
  // What open was given, the walk of those bytes included, to open the
  // stream afresh (restart).
  const uint8_t* open_data_ = nullptr;
  size_t open_size_ = 0;
  Mp3Walk walk_;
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

  // Where a void frame count hides the stream's length from libmpg123, the
  // LAME tag's delay is trimmed here (mp3_void_count_lead): samples of the
  // untrimmed decode in [0, lead_skip_) and [lead_cut_from_, lead_cut_to_)
  // are dropped.  `raw_` is the untrimmed position of the next sample
  // read_raw gives.
  int64_t lead_skip_ = 0, lead_cut_from_ = 0, lead_cut_to_ = 0;
  int64_t raw_ = 0;

  // Opens the stream afresh, unscanned, at its start.
  bool restart();
  void end_foreign();
  // The decode as libmpg123 gives it, before the lead trim.
  int64_t read_raw(void* dst, int64_t frames);
  bool seek_raw(int64_t frame);
  // Samples the lead trim drops, and the untrimmed position of `frame`.
  int64_t lead_dropped() const { return lead_skip_ + (lead_cut_to_ - lead_cut_from_); }
  int64_t untrimmed(int64_t frame) const;
};

// Opens `m` for the decode every MP3 road shares (the LAME/Info gapless
// trim applies) and sets `total` to the frames that decode delivers: the
// tag's count when a walk of the frame headers agrees with it, the walk's
// count for a stream without a tag, else (a tag that contradicts its data:
// a truncated, damaged or spliced stream) the count of a decode to the end.
// `indexed` (may be null) is false in that last case: the frame index then
// knows nothing of the gapless trim, so seeks are not sample-exact; so it is
// for a stream without a tag whose frame walk had to resynchronise.
// `walk`, where the caller walked the bytes already, is that walk (every
// decoder opened here takes it); else the bytes are walked once here.
// `index` (may be null) gets the frame index of the scan that confirmed the
// length, where `indexed` holds (else it is left empty).
bool open_mp3_counted(Mpg123Mem& m, const uint8_t* data, size_t n, int64_t* total,
                      bool* indexed = nullptr, Mpg123Mem::Out out = Mpg123Mem::Out::F32,
                      const Mp3Walk* walk = nullptr, Mp3FrameIndex* index = nullptr);

// The frames the whole decode of `data` gives where its first frame carries
// a Xing or Info tag whose frame count a walk of the frames confirms (the
// encoder delay and padding trimmed); -1 otherwise.  `walk` as above.
int64_t mp3_tagged_length(const uint8_t* data, size_t n, const Mp3Walk* walk = nullptr);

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

// The samples at the start of the untrimmed decode that FFmpeg drops where
// the first frame's Xing or Info tag states a void frame count (0 or 1)
// and its byte count (the tag frame is passed over) under a LAME tag it
// trusts ("LAME", "Lavc", "Lavf"): the encoder delay and the decoder's 529
// samples, [0, skip), and where the count is 1 and the padding exceeds 529
// samples, the end of the first frame's samples, [cut_from, cut_to), which
// FFmpeg takes for the stream's padding where it fits what the delay leaves
// of that frame.  All zero where nothing is dropped.
struct Mp3Lead {
  int64_t skip = 0, cut_from = 0, cut_to = 0;
};
Mp3Lead mp3_void_count_lead(const uint8_t* data, size_t n);

// The samples trimmed off the end of the decode of `data` by the LAME tag
// after its first frame's Xing or Info tag (its padding less the decoder's
// 529 samples, as libmpg123 and FFmpeg trim it), under a tag id they trust
// ("LAME", "Lavc", "Lavf"); -1 where there is none.
int64_t mp3_end_padding(const uint8_t* data, size_t n);

// True when the first frame's Xing or Info tag is followed by an encoder
// delay or padding under a LAME tag id that is not "LAME" (nor "Lavc" or
// "Lavf", which FFmpeg's encoders write): a damaged tag whose trim no road
// trusts, so the stream decodes untrimmed on every road (the tag frame
// itself is still passed over).
bool mp3_untrusted_trim(const uint8_t* data, size_t n);

}  // namespace orvane::audio
