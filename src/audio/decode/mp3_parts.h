// MPEG audio streams cut together from parts of other rates or channel
// counts (files joined byte by byte, a radio dump), or from encoded files of
// one layout, each ending where its Xing or Info tag frame says or beginning
// with a tag frame (Xing, Info or VBRI).  libmpg123 cannot go on past a
// change of layout, nor trim a later file's encoder delay and padding, so
// each part is decoded alone, from its own first frame as the part would
// decode cut out of the stream (its own gapless tag honoured), and every
// later part is brought to the first part's rate and channels by
// PartConvert.  A plain stream is one part; only streams of several parts
// take the chain.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/buffer.h"
#include "audio/decode/mpg123_mem.h"
#include "audio/decode/part_convert.h"
#include "audio/file_map.h"
#include "audio/stream.h"

namespace orvane::audio {

// Where the tags in front of an MPEG audio stream end: its ID3v2 tags and
// an APEv2 tag (front_tags_size), or past `n` where the first tag states
// more bytes than there are.
size_t mp3_tags_end(const uint8_t* data, size_t n);

// Bytes of the MPEG audio frame whose header is at `h` (4 bytes readable),
// padding included; 0 when the header is not one.
size_t mpeg_frame_bytes(const uint8_t* h);
// The rate of a valid MPEG audio frame header at `h`.
int mpeg_frame_rate(const uint8_t* h);
// Samples per channel of the MPEG audio frame whose valid header is at `h`.
int mpeg_frame_samples(const uint8_t* h);
// Offset from a valid MPEG audio frame header at `h` to where a Xing or
// Info tag would begin: the header and the side information.
size_t mpeg_xing_offset(const uint8_t* h);
// libmpg123 takes a Xing or Info tag for one only where the side
// information in front of it is zeros (but for its first two bytes, where
// a checksum may stand); elsewhere it plays the frame as audio.  True for
// such a frame at `h` (its bytes up to the tag readable).
bool mpeg_tag_side_info_clear(const uint8_t* h);

// Where the audio of `data` begins when its first frame carries a VBRI tag:
// the end of that frame, which holds the tag and no audio and is not
// played (its encoder delay is not trimmed either: the frames after it are
// decoded whole, as FFmpeg decodes them); 0 for any other stream.
size_t mp3_vbri_end(const uint8_t* data, size_t n);

// FFmpeg's demuxer begins a stream at a frame whose header agrees with the
// next one's in channel mode and flags, and passes over a first frame that
// does not (an encoder's tag frame whose tag id is damaged, which every
// other road plays as the audio frame it is).  For such a first frame at
// `p` that is no tag frame and decodes alike under the next frame's mode
// (two channels coded apart), the fourth header byte that makes it agree;
// -1 where nothing is to change.
int mp3_lead_mode_byte(const uint8_t* data, size_t n, size_t p);

// Bytes of the free-format frame (its header states no bit rate) at `p`,
// found by the next header of its stream; 0 where there is none.
size_t free_frame_bytes(const uint8_t* data, size_t n, size_t p);
// The first frame of `data` is free-format (its header states no bit rate).
bool mp3_free_format(const uint8_t* data, size_t n);

// Where the first frame of `data` begins, past the tags in front
// (mp3_tags_end) and any bytes that are no frame (as the walk below finds
// it, within kMaxJunk of them); `n` for none.
size_t mp3_first_frame(const uint8_t* data, size_t n);

// A run of frames of one rate and channel count: bytes [begin, end).
struct Mp3Span {
  size_t begin = 0, end = 0;
  int rate = 0, channels = 0;
};

// The parts of `data` by a walk of the frame headers (free-format frames
// measured by the spacing of their headers): a part ends where the layout
// changes, where a tag frame begins another encoded file, or where
// the stream goes on past the bytes its own tag frame states (the same parts
// on every road, whichever decoder reads them).  A change counts only
// where the frames of the new layout follow each other (three in a row, or
// up to the end), so that a damaged header is not taken for one.  Empty
// when no frame is found; one span for a plain stream.  `resynced`, where
// given, is set when the walk had to look for a frame past bytes that are
// none (damage, or junk between frames).  `tags`, where given, gets the ID3
// tags that stand between frames (files joined with their tags: an ID3v1
// tag ending one, an ID3v2 tag heading the next).
std::vector<Mp3Span> mp3_spans(const uint8_t* data, size_t n, bool* resynced = nullptr,
                               std::vector<ByteRange>* tags = nullptr);
// The same, with the walk (Mp3Walk) every decoder of the input takes:
// every frame walked, so that no junk between them is decoded, but where
// `probes` is set (info, which decodes nothing) and the tag vouches for the
// stream by the probes of mp3_tag_vouches.
std::vector<Mp3Span> mp3_walk_spans(const uint8_t* data, size_t n, Mp3Walk* walk,
                                    std::vector<ByteRange>* tags = nullptr, bool probes = false);

// The first frame at `p` is a Xing or Info tag that states a frame count
// (above 1) and the stream's bytes, the input ends where those put the
// stream's end (or an ID3v1 tag follows it), and the frames hold what it
// states: all of them walked where the stream is short (up to kWalkAll
// bytes); in a longer one, the frames that end the stream where its bytes
// say, frames found at kProbes places spread over it, and a count those
// frames' sizes give for its bytes.  A cut, a join, or damage where a
// probe falls makes it fail, and the walk of every frame then runs; so
// does any stream without such a tag.
bool mp3_tag_vouches(const uint8_t* data, size_t n, size_t p);

// Where the stream of `data` ends by its walk (mp3_spans): `n`, or the end
// of its last frame where bytes that are no frame follow and no frame is
// found in kMaxJunk of them (a trailing tag, or a last frame the end cuts
// short, stays in).  0 where no frame is found at all.
size_t mp3_stream_end(const uint8_t* data, size_t n);

// The whole stream in the first part's layout; positions and lengths count
// the converted frames.
class Mp3Chain {
 public:
  // False when a part cannot be opened; throws (tag "libav") for a change
  // the converter has no rule for.
  bool open(const uint8_t* data, const std::vector<Mp3Span>& spans);
  int channels() const { return channels_; }
  int rate() const { return rate_; }
  int64_t length() const { return total_; }
  // Up to `frames` interleaved frames; fewer only at the end.
  int64_t read(float* dst, int64_t frames);
  // Sample-exact: a converted part is decoded again from its start.
  bool seek(int64_t frame);

 private:
  struct Part {
    const uint8_t* data;
    size_t size;
    int rate, channels;
    int64_t frames;  // decoded alone
    int64_t at;      // first converted frame in the stream
    Mp3Walk walk;    // of the part's bytes, taken when it was counted
  };
  bool start_part(size_t k);
  // Appends the current part's next decoded block, or its end, to ready_.
  bool refill();

  std::vector<Part> parts_;
  int channels_ = 0, rate_ = 0;
  int64_t total_ = 0;
  size_t cur_ = 0;
  std::unique_ptr<Mpg123Mem> dec_;
  int64_t left_ = 0;  // frames of the current part still to decode
  std::unique_ptr<PartConvert> conv_;
  std::vector<float> ready_, block_;
  size_t ready_pos_ = 0;  // samples of ready_ already handed out
  int64_t skip_ = 0;      // converted frames to drop after a seek
};

// The window of a chained stream (times as the other MP3 roads take them).
DecodedAudio decode_mp3_chain(const uint8_t* data, const std::vector<Mp3Span>& spans,
                              double offset_s, double duration_s);

// A chain reader over a mapped file it keeps alive.
std::unique_ptr<NativeReader> make_mp3_chain_reader(std::unique_ptr<FileMap> map,
                                                    const std::vector<Mp3Span>& spans);

}  // namespace orvane::audio
