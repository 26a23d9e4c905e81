// libFLAC decoder over a path or over bytes in memory, pulled frame by frame
// into interleaved float32 (x / 2^(bits-1), as every other route scales
// integer PCM).  Same interface as SndSource, so the WAV and FLAC paths of
// the built-in decoders share their window, parallel and growth logic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <FLAC/stream_decoder.h>

#include "audio/decode/flac_pieces.h"
#include "audio/file_map.h"

namespace orvane::audio {

class FlacSource {
 public:
  FlacSource() = default;
  ~FlacSource();
  FlacSource(const FlacSource&) = delete;
  FlacSource& operator=(const FlacSource&) = delete;

  // `check_total` settles frames() against the data (see frames()) and
  // reads the stream's pieces; the parts of a parallel decode, which open a
  // file already checked and found in one piece, skip both.
  bool open_path(const std::string& path, bool check_total = true);
  bool open_mem(const uint8_t* data, size_t n, bool check_total = true);
  // On the bytes of a file the caller mapped (and keeps mapped while this
  // is open): one reading of a file another process may replace.
  bool open_mapped(const FileMap& fm, bool check_total = true);
  // For a window that ends `until_s` seconds into the stream: where the
  // stream's frames are searched, only as far as they reach there
  // (flac_pieces_until), and frames() is at least as long as the window
  // needs (the stream's length where it is shorter).  Once, before opening.
  void read_until(double until_s) { until_s_ = until_s; }
  // A part of a parallel decode: on the bytes `whole` opened (kept open
  // while this is), with its reading.  A part that mapped the path again
  // had read another file where it was replaced in between.
  bool open_part_of(const FlacSource& whole);
  void close();

  bool is_open() const { return dec_ != nullptr; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // Frames of the stream, from its first frame (a cut starts there, see
  // flac_layout).  The stream info's count, less the first frame's number,
  // is kept only while the data agree with it (its last frame decodes and
  // nothing follows: read from the end of the data where the last frame
  // header shows it, else by the decoder's seek to the last sample); a
  // stream in pieces (joined), and one whose count is 0 (unknown, as
  // written to a pipe) or contradicted by the data, ends where its last
  // frame does where that frame decodes there, else where a decode to the
  // end stops.  Without the check, the stream info's count.
  int64_t frames() const { return frames_; }
  // True when the stream info's count held, so that the decoder's own
  // seeking (which trusts it) can position parallel parts.
  bool stated_total_holds() const { return stated_ok_; }
  // True for a stream whose frames are listed (in pieces, or of a count
  // the decoder cannot seek by): seeks go to them.
  bool seeks_by_frames() const { return !parts_.frames.empty(); }
  uint64_t input_bytes() const { return bytes_; }

  // Sample-exact positioning; where the decoder cannot seek (a stream of
  // unknown or wrong length) the stream is decoded from the start up to
  // `frame`.
  bool seek(int64_t frame);
  // Up to `frames` frames; a frame that cannot be decoded reads as silence
  // in its place, and every intact frame after it as it is.
  int64_t read_f32(float* out, int64_t frames);

  // As SndSource's: whether the mapped file was cut short under a read,
  // and the check that throws.
  bool cut() const { return file().cut(); }
  void check_whole() const { file().check_whole(); }

  // Decoder callbacks' state, exposed for the C callbacks.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  int channels_ = 0;
  int rate_ = 0;
  int bits_ = 0;
  int64_t frames_ = 0;
  float* dst_ = nullptr;     // the read in progress writes here first,
  int64_t dst_left_ = 0;     // up to this many frames,
  int64_t dst_done_ = 0;     // having written this many;
  std::vector<float> spill_; // the rest of a block waits here
  size_t spill_pos_ = 0;     // (in samples)
  int64_t next_ = -1;        // position the next block should start at, -1 unknown
  int64_t stated_block_ = 0; // the stream info's fixed block size, 0 when it varies
  int64_t block_fix_ = 0;    // block size shown to the decoder in place of the stated one
  bool marker_fix_ = false;  // "fLaC" shown to the decoder in place of a damaged marker
  // The stream info's channels and sample size as the frames state them,
  // shown to the decoder in place of bytes 18-21 of the stream.
  bool layout_fix_ = false;
  uint8_t layout_[4] = {0, 0, 0, 0};
  // After damage the decode goes on from the first intact frame header
  // past the end of the last clean frame.
  uint64_t clean_end_ = 0;   // where the last frame decoded without error ends
  bool fault_ = false;       // an error since the last frame written
  uint64_t errors_ = 0;      // errors the decoder reported
  uint64_t resume_ = 0;      // where the last search after damage began
  uint64_t restart_ = 0;     // a skipped intact frame to go back to, 0 none
  // The pieces the frames' numbers show (a cut starts at sample 0, joined
  // pieces follow one another); positions above (next_) are the stream's,
  // the decoder's sample numbers the frames' own.
  StreamPieces parts_;
  uint64_t fresh_at_ = 0;    // where the decoder last started afresh at a piece

 private:
  bool open_input(const uint8_t* data, size_t n, bool check_total);
  bool open_decoder();
  bool settle_total();
  bool last_frame_ends_at(int64_t end);
  bool skip_to(int64_t frame);
  bool to_frame_of(int64_t frame);
  void forget_damage();
  // The mapping the bytes are read from: the caller's or the own one.
  const FileMap& file() const { return outside_ ? *outside_ : map_; }

  FLAC__StreamDecoder* dec_ = nullptr;
  uint64_t bytes_ = 0;
  FileMap map_;              // the file, for path input
  const FileMap* outside_ = nullptr;  // a mapping held by the caller
  double until_s_ = -1;      // read_until's, -1: the whole stream
  bool stated_ok_ = false;
};

}  // namespace orvane::audio
