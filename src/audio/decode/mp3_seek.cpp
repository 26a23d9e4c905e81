#include "audio/decode/mp3_seek.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "audio/decode/mp3_parts.h"
#include "audio/decode/mpg123_mem.h"
#include "audio/frame_runs.h"
#include "audio/probe.h"
#include "audio/time_window.h"
#include "core/threadpool.h"

namespace orvane::audio {
namespace {

constexpr int64_t kOffGrain = 262144;  // frames per chunk of a long window

AudioInfo zeros_info() {
  AudioInfo i;
  i.streams = 1;
  return i;
}

// Decodes `want` frames from `start` into dst; -1 when a decoder cannot be
// opened or positioned.  Two chunks on two threads for long windows, each
// positioned by a sample-exact seek so the seam needs no overlap.
int64_t decode_into(const uint8_t* p, size_t sz, const Mp3Walk& walk,
                    const Mp3FrameIndex* index, bool scan, int ch, int64_t start, int64_t want,
                    float* dst) {
  // A decoder that seeks takes the stream's one frame index where there is
  // one, instead of scanning the stream for its own.
  auto open = [&](Mpg123Mem& m, int64_t first) {
    if (!m.open(p, sz, scan && !index, Mpg123Mem::Out::F32, &walk)) return false;
    return !index || first == 0 || m.take_index(*index);
  };
  if (!dst || want <= 0) return 0;
  int64_t chunks = 1;
  if (want > 2 * kOffGrain - 1 && max_parallelism() >= 2)
    chunks = std::min<int64_t>(2, want / kOffGrain);
  if (chunks < 2) {
    Mpg123Mem m;
    if (!open(m, start)) return -1;
    if (start > 0 && !m.seek(start)) return -1;
    return m.read(dst, want);
  }
  const int64_t per = want / 2;
  std::atomic<bool> failed{false};
  std::vector<int64_t> gots(2, 0);
  parallel_for(2, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      const int64_t first = start + k * per;
      const int64_t n = k == 0 ? per : want - per;
      Mpg123Mem m;
      if (!open(m, first) || (first > 0 && !m.seek(first))) {
        failed = true;
        continue;
      }
      gots[k] = m.read(dst + k * per * ch, n);
      if (k == 0 && gots[k] < per) failed = true;
    }
  });
  if (failed) return -1;
  return per + gots[1];
}

class MP3ExReader final : public NativeReader {
 public:
  int64_t read(float* out, int64_t frames) override {
    if (channels <= 0 || !out || frames <= 0) return 0;
    return read_checked(mm, [&] { return dec.read(out, frames); });
  }
  bool seek(int64_t frame) override {
    return read_checked(mm, [&] { return channels > 0 && dec.seek(frame); });
  }

  FileMap mm;      // the decoder reads frames from the mapping on demand
  Mpg123Mem dec;   // declared after mm: destroyed first
};

// Decodes the window of a stream whose channels, rate and exact length are
// known, walked by `walk`, indexed by `index` (may be null or empty); -1
// when it is empty or cannot be decoded.  A failed fast attempt is retried
// on a decoder that scans every frame.
int64_t decode_window_counted(const uint8_t* buf, size_t sz, const Mp3Walk& walk,
                              const Mp3FrameIndex* index, int ch, int rate, int64_t total,
                              double offset_s, double duration_s, float* dst, int64_t cap) {
  if (index && index->offsets.empty()) index = nullptr;
  const int64_t start = offset_s > 0 ? frames_round(offset_s, rate) : 0;
  int64_t count = duration_s >= 0 ? frames_trunc(duration_s, rate) : total - start;
  count = std::min(count, total - start);  // the length is exact
  if (count <= 0) return -1;
  count = std::min(count, cap);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool scan = attempt == 1;
    const int64_t got =
        decode_into(buf, sz, walk, scan ? nullptr : index, scan, ch, start, count, dst);
    if (got >= 0 && got >= count - 16) return got;
    if (scan) return got < 0 ? -1 : got;
  }
  return -1;
}

}  // namespace

bool mp3_header_info(const uint8_t* d, size_t n, int* channels, int* samplerate,
                     size_t* offset) {
  if (!d) return false;
  const size_t pos = mp3_tags_end(d, n);
  const size_t last = pos + std::min(n - std::min(pos, n), kMaxJunk);
  for (size_t p = pos; p + 4 <= n && p >= pos && p < last; ++p) {
    // Not a valid header, nor a free-format one that the next confirms (a
    // false sync inside free-format frames would give another layout).
    if (mpeg_frame_bytes(d + p) == 0 && free_frame_bytes(d, n, p) == 0) continue;
    const int sr = mpeg_frame_rate(d + p);
    *samplerate = sr;
    *channels = (d[p + 3] >> 6) == 3 ? 1 : 2;
    if (offset) *offset = p;
    return sr > 0;
  }
  return false;
}

AudioInfo probe_mp3_mem(const uint8_t* data, size_t n) {
  if (!data || n == SIZE_MAX) return zeros_info();
  // Facts alone: a tag the probes vouch for is read without a walk of
  // every frame (which costs more than reading the headers).
  Mp3Walk walk;
  const std::vector<Mp3Span> spans = mp3_walk_spans(data, n, &walk, nullptr, true);
  if (spans.size() > 1) {
    Mp3Chain c;
    if (!c.open(data, spans)) return zeros_info();
    AudioInfo info;
    info.channels = c.channels();
    info.samplerate = c.rate();
    info.streams = 1;
    info.frames = c.length();
    return info;
  }
  int64_t total = 0;
  Mpg123Mem m;
  if (!open_mp3_counted(m, data, n, &total, nullptr, Mpg123Mem::Out::F32, &walk) ||
      m.channels() <= 0 || m.rate() <= 0)
    return zeros_info();
  AudioInfo info;
  info.channels = m.channels();
  info.samplerate = m.rate();
  info.streams = 1;
  info.frames = total;
  return info;
}

int64_t decode_mp3_window_mapped(const uint8_t* buf, size_t sz, double offset_s,
                                 double duration_s, float* dst, int64_t cap, int expect_ch) {
  // A stream of parts in other layouts takes the general road.
  Mp3Walk walk;
  const std::vector<Mp3Span> spans = mp3_walk_spans(buf, sz, &walk);
  if (spans.size() > 1) return -1;
  // The stream's facts do not depend on the attempt: count its length once,
  // since counting may walk or decode the whole stream.
  int ch = 0, rate = 0;
  int64_t total = 0;
  Mp3FrameIndex index;  // empty where the count found no index to trust
  {
    Mpg123Mem m;
    if (!open_mp3_counted(m, buf, sz, &total, nullptr, Mpg123Mem::Out::F32, &walk, &index))
      return -1;
    ch = m.channels();
    rate = m.rate();
  }
  if (ch != expect_ch || rate <= 0) return -1;
  return decode_window_counted(buf, sz, walk, &index, ch, rate, total, offset_s, duration_s, dst,
                               cap);
}

DecodedAudio decode_mp3_window_counted(const uint8_t* data, size_t n, const Mp3Walk& walk,
                                       const Mp3FrameIndex* index, int ch, int rate,
                                       int64_t total, double offset_s, double duration_s) {
  if (ch <= 0 || rate <= 0) return {};
  const int64_t start = offset_s > 0 ? frames_round(offset_s, rate) : 0;
  int64_t count = duration_s >= 0 ? frames_trunc(duration_s, rate) : total - start;
  // The length is exact, so a window is never sized past the audio present.
  count = std::min(count, total - start);
  if (count <= 0) return {};
  DecodedAudio out;
  out.data.assign(static_cast<size_t>(count) * ch, 0.0f);
  const int64_t got = decode_window_counted(data, n, walk, index, ch, rate, total, offset_s,
                                            duration_s, out.data.data(), count);
  if (got < 0) return {};
  out.data.resize(static_cast<size_t>(got) * ch);
  out.channels = ch;
  out.samplerate = rate;
  out.frames = got;
  return out;
}

DecodedAudio decode_mp3_mem(const uint8_t* data, size_t n, double offset_s,
                            double duration_s) {
  Mp3Walk walk;
  const std::vector<Mp3Span> spans = mp3_walk_spans(data, n, &walk);
  if (spans.size() > 1) return decode_mp3_chain(data, spans, offset_s, duration_s);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool scan = attempt == 1;
    Mpg123Mem m;
    int64_t total = 0;
    if (!open_mp3_counted(m, data, n, &total, nullptr, Mpg123Mem::Out::F32, &walk)) {
      if (scan) return {};
      continue;
    }
    const int ch = m.channels(), rate = m.rate();
    if (ch <= 0 || rate <= 0) return {};
    if (!scan && total == 0 && duration_s < 0) continue;  // the scan gives the length
    const int64_t start = offset_s > 0 ? frames_round(offset_s, rate) : 0;
    int64_t count = duration_s >= 0 ? frames_trunc(duration_s, rate) : total - start;
    count = std::min(count, total - start);  // the length is exact
    // At least 8 kbit/s: one second per started 1000 bytes bounds the window.
    count = std::min<int64_t>(count, static_cast<int64_t>(rate) * static_cast<int64_t>(n / 1000 + 1));
    DecodedAudio out;
    out.channels = ch;
    out.samplerate = rate;
    if (count < 1) return out;
    out.data.assign(static_cast<size_t>(count) * ch, 0.0f);
    if (start > 0 && !m.seek(start)) {
      if (!scan) continue;
      out.data.clear();
      return out;
    }
    const int64_t got = m.read(out.data.data(), count);
    if (!(got >= count - 16 || scan || duration_s < 0)) continue;
    out.data.resize(static_cast<size_t>(got) * ch);
    out.frames = got;
    return out;
  }
  return {};
}

std::unique_ptr<NativeReader> make_mp3_stream_reader(const std::string& path) {
  auto map = std::make_unique<FileMap>();
  if (!map->map(path)) return nullptr;
  Mp3Walk walk;
  const std::vector<Mp3Span> spans = mp3_walk_spans(map->data, map->size, &walk);
  if (spans.size() > 1) return make_mp3_chain_reader(std::move(map), spans);
  auto r = std::make_unique<MP3ExReader>();
  r->mm = std::move(*map);
  int64_t total = 0;
  Mp3FrameIndex index;
  const bool ok = open_mp3_counted(r->dec, r->mm.data, r->mm.size, &total, nullptr,
                                   Mpg123Mem::Out::F32, &walk, &index);
  r->mm.check_whole();
  if (!ok || r->dec.channels() <= 0 || r->dec.rate() <= 0) return nullptr;
  // The count scanned the stream: its first seek takes that index instead
  // of scanning it again.
  if (!index.offsets.empty()) r->dec.take_index(index);
  r->channels = r->dec.channels();
  r->samplerate = r->dec.rate();
  r->total = total;
  return r;
}

}  // namespace orvane::audio
