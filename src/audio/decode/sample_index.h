// Frames a container's table of every sample can deliver (an MP4 track's
// sample table, a TTA seek table), read from FFmpeg's index of the stream
// without reading a packet: what bounds the length the headers state (an
// edit list, an iTunes gapless tag, a duration or sample count), which a
// damaged or cut file can overstate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVFormatContext;

namespace orvane::audio {

// The samples the whole decode of stream `idx` gives: every sample of the
// index that is not marked discarded, up to the first whose bytes lie past
// the end of the input (reading ends there), less the samples before the
// stream's start time.  A sample of PCM holds what its bytes do; one of
// another codec decodes to the codec's fixed frame (AAC,
// MPEG audio, AC-3: the decoder's frame size as found while opening, else
// the spacing most samples' timestamps have), to what its own header
// states (ALAC, FLAC, Opus where `opus_tocs`: read from `data`, the input's
// `n` bytes, where given; reading every Opus packet's first byte costs
// where the table's spacing already counts them)
// or else to its own spacing (the last one to the spacing of the one
// before).  `held` is -1 when neither is known (also for a sample with no
// spacing before or after it).
// Where the index may not hold every sample yet (`whole_index` false: MP4
// fragments, read as the decode goes), it bounds the length only when the
// input ends inside it; -1 otherwise.
struct IndexedFrames {
  int64_t held = -1;
  // Where the last sample held begins in the whole decode.
  int64_t last_start = 0;
  // What each sample of the index decodes to, from its codec's frame, its
  // PCM bytes or its own header (0 for one marked discarded): every
  // sample's where `lengths_known` (all of them reached, none timed only
  // by its spacing).
  std::vector<int64_t> lengths;
  bool lengths_known = false;
};
IndexedFrames indexed_frames(const AVFormatContext* fc, int idx, bool whole_index,
                             const uint8_t* data = nullptr, size_t n = 0,
                             bool opus_tocs = false);

// Whether the index spaces every sample by exactly what its packet decodes
// to (the codec's fixed frame, or the samples of PCM bytes), so that a
// timestamp that runs ahead of the decoded count shows a lost packet.
// Tables written from another container's rounded timestamps (a copy out
// of Matroska, in milliseconds, or MPEG-TS) space frames of 1024 samples
// by 1014, 1025 or 1023 and do not; nor does a codec whose frames vary.
bool index_counts_frames(const AVFormatContext* fc, int idx);

// Whether most of the index's samples are spaced by what their packets can
// decode to: pieces of tables that count samples, joined with -f concat,
// whose seams alone are spaced otherwise (1152 spaced 835 where a piece's
// padding was trimmed), unlike a table of another container's rounded
// timestamps, whose spacings are off nearly everywhere.
bool index_counts_frames_piecewise(const AVFormatContext* fc, int idx);

// Whether a sample of a codec of fixed frames before the last is spaced
// short of its frame by more than a millisecond: a piece's trimmed end
// inside a join, more than rounding to milliseconds takes off.
bool index_has_trimmed_seam(const AVFormatContext* fc, int idx);

// Whether a sample of a codec of fixed frames before the last is spaced
// off its frame by more than a sample (more than a coarser clock's ticks
// rounded to the media's): the seam of pieces joined with -f concat, each
// piece's end stated by its own timestamps.
bool index_has_seam(const AVFormatContext* fc, int idx);

// Codecs whose decoder gives the same number of samples for every packet,
// whatever the sample table says its duration is.
bool fixed_frame_codec(AVCodecID id);

// An MP4 file in fragments (a "moof" box, or "mvex" in its "moov"), whose
// fragments FFmpeg may read only as the decode reaches them.
bool mp4_fragmented(const uint8_t* data, size_t n);

}  // namespace orvane::audio
