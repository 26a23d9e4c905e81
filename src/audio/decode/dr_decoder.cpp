#include "audio/decode/dr_decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "audio/decode/mp3_parts.h"
#include "audio/decode/mp3_seek.h"
#include "audio/decode/flac_src.h"
#include "audio/decode/mpg123_mem.h"
#include "audio/decode/open_failure.h"
#include "audio/decode/sndfile_src.h"
#include "audio/decode/wav_layout.h"
#include "audio/error.h"
#include "audio/file_map.h"
#include "audio/probe.h"
#include "audio/simd.h"
#include "audio/time_window.h"
#include "core/threadpool.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("dr", msg); }

thread_local bool t_serial = false;

constexpr int64_t kParallelGrain = 65536;
constexpr int64_t kParallelMin = 0x1FFFF;  // windows above this may go parallel
constexpr int64_t kChunk = 8192;           // frames per 16-bit read
constexpr int64_t kGrowChunk = 1 << 18;    // frames per read when growing

bool may_go_parallel(int64_t count) {
  return !t_serial && count > kParallelMin && max_parallelism() >= 2;
}

// A frame count taken from a header is trusted to size a buffer only while
// it is plausible for the input's size (decoded float32 at most 32 times the
// encoded bytes, plus 64 MiB); beyond that the decode grows as it reads.
bool plausible(int64_t frames, int ch, uint64_t input_bytes) {
  const double need = static_cast<double>(frames) * ch * sizeof(float);
  return need <= 32.0 * static_cast<double>(input_bytes) + 64.0 * (1 << 20);
}

void atomic_min_i64(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (cur > v && !a.compare_exchange_weak(cur, v)) {
  }
}

void cut(DecodedAudio& a, int64_t frames) {
  a.frames = frames;
  a.data.resize(static_cast<size_t>(frames) * a.channels);
}

// Positions `s` at `start`; a seek that fails is an error, not a silent
// read from wherever the decoder stands.
template <class Src>
void seek_or_fail(Src& s, int64_t start) {
  if (start > 0 && !s.seek(start)) fail("cannot seek to frame " + std::to_string(start));
}

// Reads up to `count` frames, growing the buffer chunk by chunk.
template <class Src>
void read_growing(Src& s, int64_t count, DecodedAudio& out) {
  const int ch = out.channels;
  int64_t done = 0;
  out.data.clear();
  while (done < count) {
    const int64_t want = std::min(count - done, kGrowChunk);
    out.data.resize(static_cast<size_t>(done + want) * ch);
    const int64_t got = s.read_f32(out.data.data() + done * ch, want);
    done += got;
    if (got < want) break;
  }
  cut(out, done);
}

// Serial float read of the window [start, start + count).
template <class Src>
void read_serial(Src& s, int64_t start, int64_t count, DecodedAudio& out) {
  seek_or_fail(s, start);
  if (!plausible(count, out.channels, s.input_bytes())) {
    read_growing(s, count, out);
    return;
  }
  out.data.assign(static_cast<size_t>(count) * out.channels, 0.0f);
  cut(out, s.read_f32(out.data.data(), count));
}

// 16-bit chunks converted with vector code; `store(chunk, got, off)` places
// the converted frames.
template <class Store>
int64_t read_s16_chunks(SndSource& s, int64_t count, int ch, Store store) {
  std::vector<int16_t> buf(static_cast<size_t>(kChunk) * ch);
  int64_t done = 0;
  while (done < count) {
    const int64_t want = std::min(count - done, kChunk);
    const int64_t got = s.read_s16(buf.data(), want);
    if (got <= 0) break;
    store(buf.data(), got, done);
    done += got;
    if (got < want) break;
  }
  return done;
}

// Parallel parts, each with its own decoder, straight into dst; returns the
// longest prefix every part delivered.
template <class Src, class Open>
int64_t decode_parallel_into(Open open, int64_t start, int64_t count, int ch, float* dst) {
  std::atomic<int64_t> cap{count};
  parallel_for(count, kParallelGrain, [&](int64_t b, int64_t e) {
    Src s;
    if (!open(s) || s.channels() != ch) return atomic_min_i64(cap, b);
    if (!s.seek(start + b)) return atomic_min_i64(cap, b);
    const int64_t got = s.read_f32(dst + b * ch, e - b);
    s.check_whole();
    if (got < e - b) atomic_min_i64(cap, b + got);
  });
  return cap.load();
}

template <class Src, class Open>
void decode_parallel(Open open, int64_t start, int64_t count, DecodedAudio& out) {
  out.data.assign(static_cast<size_t>(count) * out.channels, 0.0f);
  cut(out, decode_parallel_into<Src>(open, start, count, out.channels, out.data.data()));
}

// The parts of a parallel decode position their own decoders, which needs
// a length the data confirmed (and, for a stream in pieces, the frames the
// pieces list).  A WAV part reopens the file; a FLAC part reads the bytes
// the whole reader mapped, with its reading, which stays open for them.
bool seeks_exactly(const SndSource&) { return true; }
bool seeks_exactly(const FlacSource& s) { return s.stated_total_holds() || s.seeks_by_frames(); }
bool open_part(SndSource& s, const std::string& path, const SndSource&) {
  return s.open_path(path);
}
bool open_part(FlacSource& s, const std::string&, const FlacSource& whole) {
  return s.open_part_of(whole);
}
void release_before_parts(SndSource& s) { s.close(); }
void release_before_parts(FlacSource&) {}

// Where a window ends in seconds, -1 for one that runs to the end: a FLAC
// stream without an index is searched only that far.
double window_end(double offset_s, double duration_s) {
  return duration_s >= 0 ? (offset_s > 0 ? offset_s : 0.0) + duration_s : -1.0;
}

template <class Src>
DecodedAudio decode_file(const std::string& path, double offset_s, double duration_s,
                         const char* kind) {
  Src s;
  if constexpr (std::is_same_v<Src, FlacSource>) s.read_until(window_end(offset_s, duration_s));
  if (!s.open_path(path))
    fail(std::string("cannot open ") + kind + " " + path + open_failure_reason(path));
  DecodedAudio out;
  out.channels = s.channels();
  out.samplerate = s.rate();
  const FrameWindow w = resolve_window(offset_s, duration_s, s.rate(), s.frames());
  if (w.count <= 0) return out;
  const bool fits = plausible(w.count, out.channels, s.input_bytes());
  if constexpr (std::is_same_v<Src, SndSource>) {
    if (s.is_wav_pcm16() && fits) {
      seek_or_fail(s, w.start);
      out.data.assign(static_cast<size_t>(w.count) * out.channels, 0.0f);
      const int ch = out.channels;
      float* dst = out.data.data();
      cut(out, read_s16_chunks(s, w.count, ch, [&](const int16_t* c, int64_t got, int64_t off) {
            s16_to_f32(c, dst + off * ch, got * ch);
          }));
      s.check_whole();
      return out;
    }
  }
  if (!fits || !may_go_parallel(w.count) || !seeks_exactly(s)) {
    read_serial(s, w.start, w.count, out);
    s.check_whole();
    return out;
  }
  release_before_parts(s);
  decode_parallel<Src>([&](Src& p) { return open_part(p, path, s); }, w.start, w.count, out);
  return out;
}

// ---- MP3 ----

DecodedAudio chain_or_fail(const uint8_t* data, const std::vector<Mp3Span>& spans,
                           double offset_s, double duration_s, const std::string& path) {
  DecodedAudio a = decode_mp3_chain(data, spans, offset_s, duration_s);
  if (a.channels < 1) fail("cannot open mp3 " + path);
  return a;
}

// One segment per thread of the budget, up to this many.
constexpr int kMp3MaxWorkers = 16;
constexpr int64_t kSeamFrames = 128;
constexpr double kSeamTol = 1e-6;

}  // namespace

namespace detail {

// Whole-file decode in segments on separate threads, each positioned by a
// sample-exact seek and decoding straight into `out`.  A seam is accepted
// only where the 128 frames the earlier segment decodes past its end agree
// with the later segment's first 128 frames to 1e-6, so the result matches
// a sequential decode; -1 gives up (the caller then decodes sequentially).
int64_t decode_dr_mp3_parallel(const uint8_t* data, size_t n, int ch, int64_t total,
                               float* out, const Mp3Walk* walk, const Mp3FrameIndex* index) {
  const int64_t w = std::min<int64_t>(std::min(max_parallelism(), kMp3MaxWorkers),
                                      total / kParallelGrain);
  if (w <= 1) return -1;
  const bool scan = !mp3_has_length_tag(data, n);
  // Every segment's decoder takes the one walk of the stream and, where the
  // caller has it, the frame index of the scan that counted the stream,
  // instead of scanning the whole stream again before its first seek.
  const Mp3Walk walked = walk ? *walk : mp3_walk(data, n);
  const bool indexed = index && !index->offsets.empty();
  const int64_t per = total / w;
  std::vector<int64_t> first(w), want(w), lens(w, 0), tail_len(w, 0);
  for (int64_t k = 0; k < w; ++k) {
    first[k] = k * per;
    want[k] = (k + 1 < w ? (k + 1) * per : total) - first[k];
  }
  std::vector<std::vector<float>> tails(w);
  parallel_for(w, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      Mpg123Mem m;
      if (!m.open(data, n, scan && !indexed, Mpg123Mem::Out::F32, &walked) ||
          m.channels() != ch)
        continue;
      if (indexed && first[k] > 0 && !m.take_index(*index)) continue;
      if (first[k] > 0 && !m.seek(first[k])) continue;
      lens[k] = m.read(out + first[k] * ch, want[k]);
      if (k + 1 < w && lens[k] == want[k]) {
        tails[k].resize(static_cast<size_t>(kSeamFrames) * ch);
        tail_len[k] = m.read(tails[k].data(), kSeamFrames);
      }
    }
  });
  for (int64_t k = 0; k + 1 < w; ++k) {
    if (lens[k] < want[k]) break;  // the cut below ends the result here
    const int64_t m = std::min(kSeamFrames, lens[k + 1]);
    if (m <= 0 || tail_len[k] < m) return -1;
    const float* a = tails[k].data();
    const float* b = out + first[k + 1] * ch;
    for (int64_t i = 0; i < m * ch; ++i)
      if (!(std::fabs(static_cast<double>(a[i] - b[i])) <= kSeamTol)) return -1;
  }
  int64_t cut_at = total;
  for (int64_t k = 0; k < w; ++k)
    if (lens[k] < want[k]) {
      cut_at = first[k] + lens[k];
      break;
    }
  return cut_at > 0 ? cut_at : -1;
}

}  // namespace detail

using detail::decode_dr_mp3_parallel;

void set_serial_decode(bool on) { t_serial = on; }
bool serial_decode() { return t_serial; }

DecodedAudio decode_dr_wav(const std::string& path, double offset_s, double duration_s) {
  return decode_file<SndSource>(path, offset_s, duration_s, "wav");
}

DecodedAudio decode_dr_flac(const std::string& path, double offset_s, double duration_s) {
  return decode_file<FlacSource>(path, offset_s, duration_s, "flac");
}

DecodedAudio decode_dr_wav_planar(const std::string& path, double offset_s, double duration_s) {
  // Only a file the WAV reader takes (none behind a tag, none of another
  // codec in a RIFF wrapper, none whose layout contradicts itself): it
  // reads the file from its first byte, and leaves the rest to the other
  // roads here too.
  {
    FileMap fm;
    if (!fm.map(path) || read_route(sniff_buf(fm.data, fm.size), fm.data, fm.size) != Format::Wav)
      return {};
  }
  SndSource s;
  if (!s.open_path(path) || !s.is_wav_pcm16()) return {};
  DecodedAudio out;
  const int ch = out.channels = s.channels();
  out.samplerate = s.rate();
  const FrameWindow w = resolve_window(offset_s, duration_s, s.rate(), s.frames());
  if (w.count <= 0 || !plausible(w.count, ch, s.input_bytes())) return out;
  seek_or_fail(s, w.start);
  out.data.assign(static_cast<size_t>(w.count) * ch, 0.0f);
  float* d = out.data.data();
  const int64_t count = w.count;
  std::vector<float> scratch(ch >= 3 ? static_cast<size_t>(kChunk) * ch : 0);
  const int64_t done = read_s16_chunks(s, count, ch, [&](const int16_t* c, int64_t got, int64_t off) {
    if (ch == 1) {
      s16_to_f32(c, d + off, got);
    } else if (ch == 2) {
      deint2_s16_to_f32(c, d + off, d + count + off, got);
    } else {
      s16_to_f32(c, scratch.data(), got * ch);
      for (int k = 0; k < ch; ++k)
        for (int64_t i = 0; i < got; ++i) d[k * count + off + i] = scratch[i * ch + k];
    }
  });
  if (done < count && ch > 1)
    for (int k = 1; k < ch; ++k)
      std::memmove(d + k * done, d + k * count, static_cast<size_t>(done) * sizeof(float));
  cut(out, done);
  s.check_whole();
  return out;
}

DecodedS16 decode_dr_wav_s16(const std::string& path, double offset_s, double duration_s) {
  SndSource s;
  if (!s.open_path(path)) fail("cannot open wav " + path);
  DecodedS16 out;
  out.channels = s.channels();
  out.samplerate = s.rate();
  const FrameWindow w = resolve_window(offset_s, duration_s, s.rate(), s.frames());
  if (w.count <= 0) return out;
  seek_or_fail(s, w.start);
  if (plausible(w.count, out.channels, s.input_bytes())) {
    out.data.assign(static_cast<size_t>(w.count) * out.channels, 0);
    out.frames = s.read_s16(out.data.data(), w.count);
  } else {
    int64_t done = 0;
    while (done < w.count) {
      const int64_t want = std::min(w.count - done, kGrowChunk);
      out.data.resize(static_cast<size_t>(done + want) * out.channels);
      const int64_t got = s.read_s16(out.data.data() + done * out.channels, want);
      done += got;
      if (got < want) break;
    }
    out.frames = done;
  }
  s.check_whole();
  out.data.resize(static_cast<size_t>(out.frames) * out.channels);
  return out;
}

namespace {

DecodedS16 decode_mp3_s16_mapped(const FileMap& fm, const std::string& path, double offset_s,
                                 double duration_s) {
  Mpg123Mem m;
  int64_t total = 0;
  Mp3Walk walk;
  const std::vector<Mp3Span> spans = mp3_walk_spans(fm.data, fm.size, &walk);
  if (spans.size() > 1) {
    // Converted parts are float: the whole stream takes the float-to-int16
    // rule of every converted load.
    const DecodedAudio a = chain_or_fail(fm.data, spans, offset_s, duration_s, path);
    DecodedS16 out{std::vector<int16_t>(a.data.size()), a.channels, a.samplerate, a.frames};
    f32_to_s16(a.data.data(), out.data.data(), static_cast<int64_t>(a.data.size()));
    return out;
  }
  if (!open_mp3_counted(m, fm.data, fm.size, &total, nullptr, Mpg123Mem::Out::S16, &walk))
    fail("cannot open mp3 " + path + open_failure_reason(Format::Mp3, fm.data, fm.size));
  DecodedS16 out;
  out.channels = m.channels();
  out.samplerate = m.rate();
  const FrameWindow w = resolve_window(offset_s, duration_s, m.rate(), total);
  if (w.count <= 0) return out;
  if (w.start > 0 && !m.seek(w.start)) fail("cannot seek to frame " + std::to_string(w.start));
  out.data.assign(static_cast<size_t>(w.count) * out.channels, 0);
  out.frames = m.read(out.data.data(), w.count);
  out.data.resize(static_cast<size_t>(out.frames) * out.channels);
  return out;
}

DecodedAudio decode_mp3_mapped(const FileMap& fm, const std::string& path, double offset_s,
                               double duration_s) {
  Mpg123Mem m;
  int64_t total = 0;
  bool indexed = false;
  Mp3Walk walk;
  const std::vector<Mp3Span> spans = mp3_walk_spans(fm.data, fm.size, &walk);
  if (spans.size() > 1) return chain_or_fail(fm.data, spans, offset_s, duration_s, path);
  Mp3FrameIndex index;
  if (!open_mp3_counted(m, fm.data, fm.size, &total, &indexed, Mpg123Mem::Out::F32, &walk,
                        &index))
    fail("cannot open mp3 " + path + open_failure_reason(Format::Mp3, fm.data, fm.size));
  DecodedAudio out;
  const int ch = out.channels = m.channels();
  out.samplerate = m.rate();
  const FrameWindow w = resolve_window(offset_s, duration_s, m.rate(), total);
  if (w.count <= 0) return out;
  out.data.assign(static_cast<size_t>(w.count) * ch, 0.0f);
  const bool whole = duration_s < 0 && w.count >= total;
  if (whole && indexed && may_go_parallel(w.count)) {
    const int64_t got =
        decode_dr_mp3_parallel(fm.data, fm.size, ch, total, out.data.data(), &walk, &index);
    if (got > 0) {
      cut(out, got);
      return out;
    }
  }
  if (w.start > 0 || w.count < total) {
    DecodedAudio fast =
        decode_mp3_window_counted(fm.data, fm.size, walk, &index, ch, m.rate(), total, offset_s,
                                  duration_s);
    if (fast.frames > 0 && fast.channels == ch) return fast;
    if (w.start > 0 && !m.seek(w.start)) fail("cannot seek to frame " + std::to_string(w.start));
  }
  cut(out, m.read(out.data.data(), w.count));
  return out;
}

}  // namespace

DecodedS16 decode_dr_mp3_s16(const std::string& path, double offset_s, double duration_s) {
  FileMap fm;
  if (!fm.map(path)) fail("cannot open mp3 " + path);
  return read_checked(fm, [&] { return decode_mp3_s16_mapped(fm, path, offset_s, duration_s); });
}

DecodedAudio decode_dr_mp3(const std::string& path, double offset_s, double duration_s) {
  FileMap fm;
  if (!fm.map(path)) fail("cannot open mp3 " + path);
  return read_checked(fm, [&] { return decode_mp3_mapped(fm, path, offset_s, duration_s); });
}

DecodedAudio decode_dr_mem(Format fmt, const uint8_t* data, size_t size, double offset_s,
                           double duration_s) {
  if (fmt == Format::Mp3) {
    DecodedAudio a = decode_mp3_mem(data, size, offset_s, duration_s);
    if (a.channels < 1)
      fail("cannot decode mp3 buffer" + open_failure_reason(Format::Mp3, data, size));
    return a;
  }
  auto decode = [&](auto& s) {
    if (!s.open_mem(data, size))
      fail((fmt == Format::Flac ? "cannot decode flac buffer" : "cannot decode wav buffer") +
           open_failure_reason(fmt, data, size));
    DecodedAudio out;
    out.channels = s.channels();
    out.samplerate = s.rate();
    const FrameWindow w = resolve_window(offset_s, duration_s, s.rate(), s.frames());
    if (w.count > 0) read_serial(s, w.start, w.count, out);
    return out;
  };
  if (fmt == Format::Flac) {
    FlacSource s;
    return decode(s);
  }
  SndSource s;
  return decode(s);
}

AudioInfo info_dr_wav(const std::string& path) {
  SndSource s;
  if (!s.open_path(path)) fail("cannot open wav " + path);
  return {s.frames(), s.rate(), s.channels(), 1};
}

AudioInfo info_dr_flac(const std::string& path) {
  FlacSource s;
  if (!s.open_path(path)) fail("cannot open flac " + path + open_failure_reason(path));
  return {s.frames(), s.rate(), s.channels(), 1};
}

AudioInfo info_dr_mp3(const std::string& path) {
  FileMap fm;
  if (!fm.map(path)) fail("cannot open mp3 " + path);
  const AudioInfo i = read_checked(fm, [&] { return probe_mp3_mem(fm.data, fm.size); });
  if (i.channels < 1)
    fail("cannot open mp3 " + path + open_failure_reason(Format::Mp3, fm.data, fm.size));
  return i;
}

AudioInfo info_dr_mem(Format fmt, const uint8_t* data, size_t size) {
  if (fmt == Format::Mp3) return probe_mp3_mem(data, size);
  if (fmt == Format::Flac) {
    FlacSource f;
    if (!f.open_mem(data, size)) return {0, 0, 0, 1};
    return {f.frames(), f.rate(), f.channels(), 1};
  }
  SndSource s;
  if (!s.open_mem(data, size)) return {0, 0, 0, 1};
  return {s.frames(), s.rate(), s.channels(), 1};
}

bool decode_dr_direct(Format fmt, const FileMap& fm, double offset_s, double duration_s,
                      RawAudio& out) {
  const uint8_t* map = fm.data;
  const size_t size = fm.size;
  if (fmt == Format::Wav) {
    WavLayout w;
    if (fm.fd < 0 || !parse_wav_layout(map, size, w)) return false;
    const FrameWindow win = resolve_window(offset_s, duration_s, w.samplerate, w.frames);
    out.channels = w.channels;
    out.samplerate = w.samplerate;
    out.data.reset(alloc_samples(static_cast<size_t>(std::max<int64_t>(win.count, 1)) * w.channels));
    float* dst = out.data.get();
    // Reads from the descriptor rather than the mapping: each part copies
    // its bytes from the page cache in one pass, faulting only its own
    // output pages.
    std::atomic<int64_t> cap{win.count};
    auto part = [&](int64_t b, int64_t e) {
      const int64_t got = read_wav_frames(fm.fd, w, win.start + b, win.start + e, dst + b * w.channels);
      if (got < e - b) atomic_min_i64(cap, b + got);
    };
    if (t_serial || max_parallelism() < 2) part(0, win.count);
    else parallel_for(win.count, kParallelGrain, part);
    out.frames = cap.load();
    return true;
  }
  if (fmt == Format::Flac) {
    // The caller's mapping, which its sniff read: one file, whatever
    // replaces the path meanwhile.
    FlacSource s;
    s.read_until(window_end(offset_s, duration_s));
    if (!s.open_mapped(fm)) return false;
    const FrameWindow win = resolve_window(offset_s, duration_s, s.rate(), s.frames());
    const int ch = s.channels();
    if (win.count <= 0 || !plausible(win.count, ch, s.input_bytes())) return false;
    out.channels = ch;
    out.samplerate = s.rate();
    // Storage the decode writes first, on one thread too: a cleared buffer
    // cost a pass over every page before the decode wrote it again.
    out.data.reset(alloc_samples(static_cast<size_t>(win.count) * ch));
    if (!may_go_parallel(win.count) || !seeks_exactly(s)) {
      seek_or_fail(s, win.start);
      out.frames = s.read_f32(out.data.get(), win.count);
      s.check_whole();
      return true;
    }
    out.frames = decode_parallel_into<FlacSource>(
        [&](FlacSource& p) { return p.open_part_of(s); }, win.start, win.count, ch,
        out.data.get());
    return true;
  }
  if (fmt == Format::Mp3) {
    // Only a whole stream is read here: anything else is left to the
    // general road before the stream is walked and counted, which that road
    // does again.
    if (duration_s >= 0) return false;
    Mpg123Mem m;
    int64_t total = 0;
    bool indexed = false;
    // A stream of parts in other layouts decodes serially, part by part.
    Mp3Walk walk;
    const std::vector<Mp3Span> spans = mp3_walk_spans(map, size, &walk);
    if (spans.size() > 1) return false;
    Mp3FrameIndex index;
    if (!open_mp3_counted(m, map, size, &total, &indexed, Mpg123Mem::Out::F32, &walk, &index))
      return false;
    const FrameWindow win = resolve_window(offset_s, duration_s, m.rate(), total);
    if (total <= 0 || win.count < total) return false;
    const int ch = m.channels();
    // Storage the decode writes first: a cleared buffer cost a pass over
    // every page (a 10-minute stereo file: 230 MB) before the decode wrote
    // it again.
    out.data.reset(alloc_samples(static_cast<size_t>(total) * ch));
    int64_t got = -1;
    if (indexed && may_go_parallel(total))
      got = decode_dr_mp3_parallel(map, size, ch, total, out.data.get(), &walk, &index);
    // One pass from the start where the segments cannot be used, as the
    // general road decodes it.
    if (got <= 0) got = m.read(out.data.get(), total);
    out.channels = ch;
    out.samplerate = m.rate();
    out.frames = got;
    return true;
  }
  return false;
}

namespace {

template <class Src>
class SrcReader final : public NativeReader {
 public:
  int64_t read(float* out, int64_t frames) override {
    if (!src.is_open() || !out || frames <= 0) return 0;
    return read_checked(src, [&] { return src.read_f32(out, frames); });
  }
  bool seek(int64_t frame) override {
    return read_checked(src, [&] { return src.is_open() && src.seek(frame); });
  }
  Src src;
};

template <class Src>
std::unique_ptr<NativeReader> make_src_reader(const std::string& path) {
  auto r = std::make_unique<SrcReader<Src>>();
  if (!r->src.open_path(path) || r->src.channels() <= 0) return nullptr;
  r->channels = r->src.channels();
  r->samplerate = r->src.rate();
  r->total = r->src.frames();
  return r;
}

}  // namespace

std::unique_ptr<NativeReader> make_dr_reader(Format fmt, const std::string& path) {
  if (fmt == Format::Mp3) return make_mp3_stream_reader(path);
  if (fmt == Format::Flac) return make_src_reader<FlacSource>(path);
  return make_src_reader<SndSource>(path);
}

}  // namespace orvane::audio
