/*
 * Reads one MP4 track's time scales, sample durations and edit list straight from the boxes in
 * memory, then turns them into frame counts. A walk over the first "moov" fills an Mp4TrackTimes
 * in media and movie ticks; its methods compare the edit with the sample table and convert ticks
 * to frames at a given rate. They answer -1 where the boxes give no usable figure.
 */
#include "audio/decode/mp4_track_times.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/byte_order.h"
#include "audio/decode/mp4_boxes.h"

namespace orvane::audio {
namespace {

// Sets the version of the full box whose body is [at, end); false where
// the body is shorter than `need0` bytes (version 0) or `need1` (version 1).
bool full_box(const uint8_t* d, size_t at, size_t end, size_t need0, size_t need1,
              int* version) {
  if (end <= at) return false;
  *version = d[at];
  // A version other than 1 is held to the version 0 length, matching the callers, which pick
  // version 0 offsets for it.
  return end - at >= (*version == 1 ? need1 : need0);
}

// The times of one "trak" box's body [at, end): `found` where its track id
// is `track_id`.
Mp4TrackTimes read_trak(const uint8_t* d, size_t at, size_t end, int track_id) {
  Mp4TrackTimes t;
  int media_edits = 0;
  auto walk = [&](auto& self, size_t from, size_t to) -> void {
    each_mp4_box(d, from, to, [&](const char* type, size_t b, size_t e) {
      int v = 0;
      if (mp4_box_is(type, "mdia") || mp4_box_is(type, "minf") || mp4_box_is(type, "stbl") || mp4_box_is(type, "edts")) {
        self(self, b, e);
      } else if (mp4_box_is(type, "tkhd") && full_box(d, b, e, 16, 24, &v)) {
        // The other fields are filled whatever the id; the caller drops the result when this stays
        // false.
        t.found = static_cast<int64_t>(be32(d + b + (v == 1 ? 20 : 12))) == track_id;
      } else if (mp4_box_is(type, "mdhd") && full_box(d, b, e, 16, 24, &v)) {
        t.media_scale = be32(d + b + (v == 1 ? 20 : 12));
      } else if (mp4_box_is(type, "stts") && full_box(d, b, e, 8, 8, &v)) {
        const uint64_t count = be32(d + b + 4);
        // Entry i ends at b + 16 + 8 * i, so a count larger than the body stops at the last whole
        // entry.
        for (uint64_t i = 0; i < count && b + 16 + 8 * i <= e; ++i) {
          const uint32_t samples = be32(d + b + 8 + 8 * i), delta = be32(d + b + 12 + 8 * i);
          // (Saturated: a damaged count cannot wrap the sum round.)
          const uint64_t add = uint64_t{samples} * delta;
          t.table = add > UINT64_MAX - t.table ? UINT64_MAX : t.table + add;
          // A run of no samples adds nothing and must not replace the last real sample's duration.
          if (samples > 0) t.last_duration = delta;
        }
      } else if (mp4_box_is(type, "elst") && full_box(d, b, e, 8, 8, &v)) {
        const uint64_t count = be32(d + b + 4);
        const size_t entry = v == 1 ? 20 : 12;
        for (uint64_t i = 0; i < count && b + 8 + entry * (i + 1) <= e; ++i) {
          const uint8_t* p = d + b + 8 + entry * i;
          const int64_t start = v == 1 ? static_cast<int64_t>(be64(p + 8))
                                       : static_cast<int32_t>(be32(p + 4));
          if (start < 0) continue;  // an empty edit: a pause, no media
          ++media_edits;
          t.edit_start = start;
          t.edit_length = v == 1 ? be64(p) : be32(p);
        }
      }
      return false;
    });
  };
  walk(walk, at, end);
  // With several media edits the fields hold just the last one, so they count only when there was
  // exactly one; empty edits do not matter.
  t.edit = media_edits == 1;
  return t;
}

}  // namespace

int64_t Mp4TrackTimes::edit_to_table_end() const {
  if (!found || !edit || movie_scale == 0 || media_scale == 0 || media_scale > INT32_MAX ||
      static_cast<uint64_t>(edit_start) > table || table > INT64_MAX)
    return -1;
  const uint64_t span = table - static_cast<uint64_t>(edit_start);
  // Less than a movie tick above the span (rounded up) or less than half
  // one below it (rounded to the nearest): its length rounded.
  const __int128 off = static_cast<__int128>(edit_length) * media_scale -
                       static_cast<__int128>(span) * movie_scale;
  // With scales 44100 and 1000, a span of 100000 lasts 2267.57 movie ticks: length 2268 gives off
  // = 18800 and passes, while 2267 gives -25300, which doubled exceeds 44100, so -1.
  return off < media_scale && -2 * off < media_scale ? static_cast<int64_t>(span) : -1;
}

int64_t Mp4TrackTimes::edit_frames(int rate) const {
  if (!found || !edit || movie_scale == 0 || rate <= 0) return -1;
  // The 128-bit product cannot overflow, and the division drops the fraction: 2268 ticks of 1/1000
  // s at 44100 give 100018.
  const __int128 f = static_cast<__int128>(edit_length) * rate / movie_scale;
  return f > INT64_MAX ? -1 : static_cast<int64_t>(f);
}

int64_t Mp4TrackTimes::media_frames(uint64_t ticks, int rate) const {
  if (media_scale == 0 || rate <= 0) return -1;
  const __int128 f = static_cast<__int128>(ticks) * rate / media_scale;
  return f > INT64_MAX ? -1 : static_cast<int64_t>(f);
}

int64_t Mp4TrackTimes::edit_end_frames(int rate, bool whole_last, bool joined) const {
  const int64_t to_end = edit_to_table_end();
  const int64_t span = to_end < 0 ? -1 : media_frames(static_cast<uint64_t>(to_end), rate);
  const int64_t edit = edit_frames(rate);
  if (span < 0 || edit < 0) return -1;
  if (joined) return whole_last ? std::max(span, edit) : edit;
  // With span 100000 and edit 100018 this gives 100000 either way; the joined case above gives
  // 100018.
  return whole_last ? span : std::min(span, edit);
}

Mp4TrackTimes mp4_track_times(const uint8_t* d, size_t n, int track_id) {
  Mp4TrackTimes out;
  if (!d) return out;
  each_mp4_box(d, 0, n, [&](const char* type, size_t b, size_t e) {
    if (!mp4_box_is(type, "moov")) return false;
    uint32_t movie_scale = 0;
    each_mp4_box(d, b, e, [&](const char* t, size_t tb, size_t te) {
      int v = 0;
      if (mp4_box_is(t, "mvhd") && full_box(d, tb, te, 16, 24, &v)) {
        movie_scale = be32(d + tb + (v == 1 ? 20 : 12));
      } else if (mp4_box_is(t, "trak")) {
        Mp4TrackTimes k = read_trak(d, tb, te, track_id);
        if (k.found) out = k;
      }
      return false;
    });
    // Set after the walk, since "mvhd" may follow the track and the copy of k would overwrite it.
    out.movie_scale = movie_scale;
    return true;
  });
  return out;
}

}  // namespace orvane::audio
