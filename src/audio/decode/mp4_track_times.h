// The times an MP4 track's boxes state, read from the file's bytes: FFmpeg
// gives the track's length from its media header ("mdhd"), which a muxer
// fed another container's rounded timestamps may write short of the sample
// table, and applies the edit list without saying whether its end is a trim
// or the table's end rounded to the movie's coarser time scale.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

struct Mp4TrackTimes {
  bool found = false;
  uint32_t movie_scale = 0, media_scale = 0;
  // The durations of every sample of the table added up, in media ticks.
  uint64_t table = 0;
  // The last sample's duration, in media ticks.
  uint32_t last_duration = 0;
  // The track's one edit that plays media, if it has one: where it starts
  // in the media and how long it lasts in movie ticks.
  bool edit = false;
  int64_t edit_start = 0;
  uint64_t edit_length = 0;

  // The media ticks the table holds from the edit's start on, where the
  // edit's length is that span rounded to the movie's time scale, up (as
  // FFmpeg's muxer writes it) or to the nearest (it then trims nothing at
  // the end: a finer end it could not state); -1 where it states another
  // end, there is no single edit or no usable time scale.  An edit a half
  // tick or more short of the span is a trim: no rounding gives it.
  int64_t edit_to_table_end() const;
  // The samples at `rate` the edit's length states as it stands (its end
  // from its start), -1 without a single edit or a movie time scale.
  int64_t edit_frames(int rate) const;
  // The samples at `rate` of `ticks` of the media's time scale (rounded
  // down), -1 without a usable media time scale.
  int64_t media_frames(uint64_t ticks, int rate) const;
  // Where the decode ends by an edit whose length is the table's span
  // rounded (edit_to_table_end() holds), at `rate`: an edit that ends
  // after the track ends with it (the muxer rounded the span up to the
  // movie's time scale: an AAC track cut with -ss and -copyts had read 20
  // samples of the decoder's tail past its last sample), one that ends
  // before it trims, unless the last sample lasts all it decodes to
  // (`whole_last`: the span rounded to the nearest trims nothing).  Where
  // pieces were joined with -f concat (`joined`), each stating its own end
  // at the seams, the samples do not decode where the span counts them,
  // and the edit written from it ends where it says in what they decode
  // to.  -1 where it does not apply.
  int64_t edit_end_frames(int rate, bool whole_last, bool joined) const;
};

// The times of the track whose header ("tkhd") holds `track_id` (FFmpeg's
// stream id), in the "moov" of the `n` bytes at `d`.
Mp4TrackTimes mp4_track_times(const uint8_t* d, size_t n, int track_id);

}  // namespace orvane::audio
