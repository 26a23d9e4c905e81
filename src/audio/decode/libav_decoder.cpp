#include "audio/decode/libav_decoder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/av_common.h"
#include "audio/error.h"
#include "audio/mem_seek.h"
#include "audio/time_window.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav", msg); }

// FFmpeg prints only errors for the life of the process.
const int g_log_level = [] {
  av_log_set_level(AV_LOG_ERROR);
  return 0;
}();

constexpr int kIoBuf = 65536;
// Seeks land this far before the wanted time: transform codecs (AAC, Opus,
// Vorbis) give their first frame after a seek only half-built, and the
// frames decoded before the target are cut by their timestamps anyway.
constexpr double kSeekPreroll = 0.25;
// Largest up-front reservation of a decode, in frames; longer results grow.
constexpr int64_t kMaxReserveFrames = int64_t{1} << 25;

struct Fmt {
  AVFormatContext* p = nullptr;
  Fmt() = default;
  Fmt(const Fmt&) = delete;
  Fmt& operator=(const Fmt&) = delete;
  ~Fmt() {
    if (p) avformat_close_input(&p);
  }
};

// Bytes in memory as FFmpeg input; the caller's bytes are neither owned nor
// copied.
struct MemIO {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  AVIOContext* avio = nullptr;

  MemIO(const uint8_t* d, size_t n) : data(d), size(n) {}
  MemIO(const MemIO&) = delete;
  MemIO& operator=(const MemIO&) = delete;
  ~MemIO() {
    if (avio) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
  }

  static int read_cb(void* op, uint8_t* dst, int n) {
    auto* io = static_cast<MemIO*>(op);
    if (io->pos >= io->size) return AVERROR_EOF;
    size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), io->size - io->pos);
    std::memcpy(dst, io->data + io->pos, k);
    io->pos += k;
    return static_cast<int>(k);
  }

  static int64_t seek_cb(void* op, int64_t off, int whence) {
    auto* io = static_cast<MemIO*>(op);
    if (whence & AVSEEK_SIZE) return static_cast<int64_t>(io->size);
    const int64_t p = mem_seek_target(io->pos, io->size, off, whence & ~AVSEEK_FORCE);
    if (p < 0) return -1;
    io->pos = static_cast<size_t>(p);
    return p;
  }
};

// Memory input must not make FFmpeg open anything else (playlists,
// references to other files or URLs).
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// A path is a local file and nothing else: the "file:" prefix keeps FFmpeg
// from reading a protocol out of the name, and the whitelist keeps any
// resource the file refers to local too.
bool open_local(Fmt& f, const std::string& path) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  const int r = avformat_open_input(&f.p, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  return r >= 0;
}

bool open_memory(Fmt& f, MemIO& io) {
  f.p = avformat_alloc_context();
  if (!f.p) return false;
  auto* buf = static_cast<unsigned char*>(av_malloc(kIoBuf));
  if (!buf) return false;
  io.avio = avio_alloc_context(buf, kIoBuf, 0, &io, &MemIO::read_cb, nullptr, &MemIO::seek_cb);
  if (!io.avio) {
    av_free(buf);
    return false;
  }
  f.p->pb = io.avio;
  f.p->flags |= AVFMT_FLAG_CUSTOM_IO;
  f.p->io_open = refuse_nested_open;
  return avformat_open_input(&f.p, nullptr, nullptr, nullptr) >= 0;
}

double seconds(AVRational tb) { return av_q2d(tb); }

// Sets the converter up for frames of `layout`, `fmt` and `rate` to
// interleaved float32 of the same channels and rate.
bool init_converter(Swr& swr, const AVChannelLayout& layout, int fmt, int rate) {
  const int ch = layout.nb_channels;
  AVChannelLayout out_layout, in_layout;
  av_channel_layout_default(&out_layout, ch);
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in_layout, ch);
  else if (av_channel_layout_copy(&in_layout, &layout) < 0)
    return false;
  if (swr.p) swr_free(&swr.p);
  const int r = swr_alloc_set_opts2(&swr.p, &out_layout, AV_SAMPLE_FMT_FLT, rate, &in_layout,
                                    static_cast<AVSampleFormat>(fmt), rate, 0, nullptr);
  av_channel_layout_uninit(&out_layout);
  av_channel_layout_uninit(&in_layout);
  return r >= 0 && swr.p && swr_init(swr.p) >= 0;
}

// Decoder and converter of one stream.  `why` gets the failing step.
bool setup_decoder(AVFormatContext* fc, int idx, int threads, bool reader, Codec& cc, Swr& swr,
                   const char** why) {
  AVStream* st = fc->streams[idx];
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) return *why = "no decoder", false;
  cc.p = avcodec_alloc_context3(dec);
  if (!cc.p) return *why = "alloc codec ctx", false;
  if (avcodec_parameters_to_context(cc.p, st->codecpar) < 0) return *why = "params to ctx", false;
  cc.p->pkt_timebase = st->time_base;
  if (reader) {
    cc.p->thread_count = 1;
  } else {
    cc.p->thread_count = threads;
    cc.p->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  if (avcodec_open2(cc.p, dec, nullptr) < 0) return *why = "open codec", false;
  if (!init_converter(swr, cc.p->ch_layout, cc.p->sample_fmt, cc.p->sample_rate))
    return *why = "swr init", false;
  return true;
}

// Checks a decoded frame against what the converter was set up for: the
// stream keeps its channel count and rate for its whole length (a chained
// Ogg or spliced MP3 may change them part-way, and a frame of another
// layout would be read past its planes), so a change of either ends the
// decode there; a change of sample format or channel order alone sets the
// converter up again.  `channels` and `rate` are the stream's as first
// opened (the codec context follows the changes).  False when the decode
// ends at this frame.
bool fits_converter(Swr& swr, int channels, int rate, const AVFrame* fr) {
  if (fr->ch_layout.nb_channels != channels || fr->sample_rate != rate) return false;
  int64_t in_fmt = -1;
  AVChannelLayout in_layout{};
  if (av_opt_get_int(swr.p, "in_sample_fmt", 0, &in_fmt) < 0 ||
      av_opt_get_chlayout(swr.p, "in_chlayout", 0, &in_layout) < 0)
    return false;
  const bool same_layout = fr->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
                           av_channel_layout_compare(&in_layout, &fr->ch_layout) == 0;
  av_channel_layout_uninit(&in_layout);
  if (in_fmt == fr->format && same_layout) return true;
  return init_converter(swr, fr->ch_layout, fr->format, fr->sample_rate);
}

double start_time(const AVStream* st) {
  return st->start_time != AV_NOPTS_VALUE ? seconds(st->time_base) * st->start_time : 0.0;
}

// Converts one decoded frame into `scratch`; returns the frames converted.
int64_t convert(SwrContext* swr, const AVFrame* fr, int ch, std::vector<float>& scratch) {
  const int cap = std::max(swr_get_out_samples(swr, fr->nb_samples), fr->nb_samples);
  if (cap <= 0) return 0;
  scratch.resize(static_cast<size_t>(cap) * ch);
  uint8_t* out = reinterpret_cast<uint8_t*>(scratch.data());
  const int got = swr_convert(swr, &out, cap, const_cast<const uint8_t**>(fr->extended_data),
                              fr->nb_samples);
  return got < 0 ? 0 : got;
}

AudioInfo info_opened(Fmt& f, int stream) {
  cap_probe(f.p);
  if (avformat_find_stream_info(f.p, nullptr) < 0) fail("no stream info");
  int count = 0;
  const int idx = resolve_audio_stream(f.p, stream, &count);
  if (idx < 0) fail("no audio stream " + std::to_string(stream));
  const AVStream* st = f.p->streams[idx];
  AudioInfo info;
  info.streams = count;
  info.channels = st->codecpar->ch_layout.nb_channels;
  info.samplerate = st->codecpar->sample_rate;
  if (st->duration != AV_NOPTS_VALUE)
    info.frames = clamp_to_frames(std::trunc(seconds(st->time_base) * info.samplerate *
                                             static_cast<double>(st->duration)));
  else if (f.p->duration != AV_NOPTS_VALUE)
    info.frames = clamp_to_frames(
        std::trunc(static_cast<double>(f.p->duration) * 1e-6 * info.samplerate));
  return info;
}

DecodedAudio decode_opened(Fmt& f, double offset_s, double duration_s, int threads, int stream) {
  cap_probe(f.p);
  if (avformat_find_stream_info(f.p, nullptr) < 0) fail("no stream info");
  const int idx = resolve_audio_stream(f.p, stream, nullptr);
  if (idx < 0) fail("no audio stream " + std::to_string(stream));
  AVStream* st = f.p->streams[idx];
  Codec cc;
  Swr swr;
  const char* why = nullptr;
  if (!setup_decoder(f.p, idx, threads, false, cc, swr, &why)) fail(why);
  const int sr = cc.p->sample_rate;
  const int ch = cc.p->ch_layout.nb_channels;
  const double tb = seconds(st->time_base);
  const double st0 = start_time(st);

  // NaN offsets start at the beginning; infinite or huge ones are clamped
  // before they become timestamps.
  const double off = offset_s > 0 ? std::min(offset_s, 1e15) : 0.0;
  const double t0 = off + st0;
  const bool has_dur = duration_s >= 0;
  const double dur = has_dur ? std::min(duration_s, 1e15) : 0.0;
  const double t1 = has_dur ? t0 + dur : 1e18;
  const int64_t want = has_dur ? frames_trunc(dur, sr) : -1;

  if (offset_s > 0) {
    const double ts = (t0 - kSeekPreroll) / tb;
    av_seek_frame(f.p, idx, clamp_to_frames(std::trunc(ts)), AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(cc.p);
  }

  DecodedAudio out;
  out.channels = ch;
  out.samplerate = sr;
  int64_t reserve = 0;
  if (want >= 0) reserve = want + sr;
  else if (st->duration != AV_NOPTS_VALUE)
    reserve = frames_trunc(tb * static_cast<double>(st->duration) + 1.0, sr);
  reserve = std::min(std::max<int64_t>(reserve, 0), kMaxReserveFrames);
  out.data.reserve(static_cast<size_t>(reserve) * std::max(ch, 0));

  std::vector<float> scratch;
  bool stop = false;
  const bool trim = offset_s >= 0 || offset_s != offset_s;  // NaN counts as 0
  auto append = [&](int64_t a, int64_t b) {
    out.data.insert(out.data.end(), scratch.begin() + a * ch, scratch.begin() + b * ch);
  };
  auto handle = [&](AVFrame* fr) {
    if (!fits_converter(swr, ch, sr, fr)) {
      stop = true;
      return;
    }
    const double ft = fr->pts != AV_NOPTS_VALUE ? tb * static_cast<double>(fr->pts) : t0;
    int64_t got = convert(swr.p, fr, ch, scratch);
    if (got <= 0) return;
    if (trim) {
      int64_t skip = 0;
      if (t0 > ft) skip = std::min(clamp_to_frames(std::round((t0 - ft) * sr)), got);
      if (t1 < 1e17 && ft + static_cast<double>(got) / sr > t1) {
        const int64_t end = std::max(clamp_to_frames(std::round((t1 - ft) * sr)), skip);
        got = std::min(end, got);
        if (got > skip) append(skip, got);
        stop = true;
        return;
      }
      if (skip >= got) return;
      append(skip, got);
    } else {
      append(0, got);
    }
    if (want >= 0 && static_cast<int64_t>(out.data.size()) >= want * ch) stop = true;
  };

  Pkt pkt;
  Frm frm;
  auto drain = [&]() {
    while (!stop && avcodec_receive_frame(cc.p, frm.p) == 0) {
      handle(frm.p);
      av_frame_unref(frm.p);
    }
  };
  while (!stop && av_read_frame(f.p, pkt.p) >= 0) {
    if (pkt.p->stream_index == idx && avcodec_send_packet(cc.p, pkt.p) >= 0) drain();
    av_packet_unref(pkt.p);
  }
  if (!stop) {
    avcodec_send_packet(cc.p, nullptr);
    drain();
  }
  out.frames = ch > 0 ? static_cast<int64_t>(out.data.size()) / ch : 0;
  return out;
}

class LibavReader final : public NativeReader {
 public:
  int64_t read(float* dst, int64_t n) override {
    if (channels < 1 || !dst || n <= 0) return 0;
    int64_t out = 0;
    serve(dst, n, out);
    while (out < n && !done) {
      fill();
      serve(dst, n, out);
    }
    return out;
  }

  bool seek(int64_t frame) override {
    if (channels < 1 || frame < 0) return false;
    const double t = static_cast<double>(frame) / samplerate + st0;
    const double tb = seconds(fmt.p->streams[idx]->time_base);
    if (av_seek_frame(fmt.p, idx, clamp_to_frames(std::trunc((t - kSeekPreroll) / tb)),
                      AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    avcodec_flush_buffers(cc.p);
    spill.clear();
    spill_pos = 0;
    flushed = done = false;
    skip_to = frame;
    return true;
  }

  Fmt fmt;
  Codec cc;
  Swr swr;
  Pkt pkt;
  Frm frm;
  int idx = -1;
  std::vector<float> spill;
  int64_t spill_pos = 0;
  bool flushed = false;
  bool done = false;
  double st0 = 0.0;
  int64_t cur_pos = 0;
  int64_t skip_to = -1;

 private:
  void serve(float* dst, int64_t n, int64_t& out) {
    const int64_t have = static_cast<int64_t>(spill.size()) / channels - spill_pos;
    const int64_t k = std::min(n - out, have);
    if (k > 0) {
      std::memcpy(dst + out * channels, spill.data() + spill_pos * channels,
                  static_cast<size_t>(k) * channels * sizeof(float));
      spill_pos += k;
      out += k;
    }
    if (spill_pos * channels >= static_cast<int64_t>(spill.size())) {
      spill.clear();
      spill_pos = 0;
    }
  }

  void fill() {
    for (;;) {
      const int r = avcodec_receive_frame(cc.p, frm.p);
      if (r == 0) break;
      // A damaged packet is skipped, as the whole-file decode skips it.
      if (r != AVERROR_EOF && !flushed) {
        if (av_read_frame(fmt.p, pkt.p) < 0) {
          avcodec_send_packet(cc.p, nullptr);
          flushed = true;
        } else {
          if (pkt.p->stream_index == idx) avcodec_send_packet(cc.p, pkt.p);
          av_packet_unref(pkt.p);
        }
        continue;
      }
      done = true;  // end of stream
      return;
    }
    if (!fits_converter(swr, channels, samplerate, frm.p)) {
      av_frame_unref(frm.p);
      done = true;
      return;
    }
    const double tb = seconds(fmt.p->streams[idx]->time_base);
    if (frm.p->pts != AV_NOPTS_VALUE)
      cur_pos = clamp_to_frames(
          std::ceil((tb * static_cast<double>(frm.p->pts) - st0) * samplerate - 1e-6));
    std::vector<float> conv;
    int64_t got = std::max<int64_t>(convert(swr.p, frm.p, channels, conv), 0);
    av_frame_unref(frm.p);
    int64_t drop = 0;
    if (skip_to >= 0) {
      drop = std::max<int64_t>(std::min(skip_to - cur_pos, got), 0);
      cur_pos += got;
      if (cur_pos >= skip_to) skip_to = -1;
    } else {
      cur_pos += got;
    }
    spill.insert(spill.end(), conv.begin() + drop * channels, conv.begin() + got * channels);
  }
};

}  // namespace

void cap_probe(AVFormatContext* c) {
  c->probesize = 4096;
  c->max_analyze_duration = 0;
}

int resolve_audio_stream(const AVFormatContext* c, int n, int* count) {
  int first = -1, chosen = -1, ord = 0;
  for (unsigned i = 0; i < c->nb_streams; ++i) {
    if (c->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (first < 0) first = static_cast<int>(i);
    if (ord == n) chosen = static_cast<int>(i);
    ++ord;
  }
  if (count) *count = ord;
  return n < 0 ? first : chosen;
}

AudioInfo info_libav(const std::string& path, int stream) {
  Fmt f;
  if (!open_local(f, path)) fail("cannot open " + path);
  return info_opened(f, stream);
}

AudioInfo info_libav_mem(const uint8_t* data, size_t n, int stream) {
  MemIO io(data, n);
  Fmt f;
  if (!open_memory(f, io)) fail("cannot open memory buffer");
  return info_opened(f, stream);
}

DecodedAudio decode_libav(const std::string& path, double offset_s, double duration_s,
                          int threads, int stream) {
  Fmt f;
  if (!open_local(f, path)) fail("cannot open " + path);
  return decode_opened(f, offset_s, duration_s, threads, stream);
}

DecodedAudio decode_libav_mem(const uint8_t* data, size_t n, double offset_s,
                              double duration_s, int threads, int stream) {
  MemIO io(data, n);
  Fmt f;
  if (!open_memory(f, io)) fail("cannot open memory buffer");
  return decode_opened(f, offset_s, duration_s, threads, stream);
}

std::unique_ptr<NativeReader> make_libav_reader(const std::string& path, int stream) {
  auto r = std::make_unique<LibavReader>();
  if (!r->pkt.p || !r->frm.p || !open_local(r->fmt, path)) return nullptr;
  cap_probe(r->fmt.p);
  if (avformat_find_stream_info(r->fmt.p, nullptr) < 0) return nullptr;
  r->idx = resolve_audio_stream(r->fmt.p, stream, nullptr);
  if (r->idx < 0) return nullptr;
  const char* why = nullptr;
  if (!setup_decoder(r->fmt.p, r->idx, 1, true, r->cc, r->swr, &why)) return nullptr;
  const AVStream* st = r->fmt.p->streams[r->idx];
  r->channels = r->cc.p->ch_layout.nb_channels;
  r->samplerate = r->cc.p->sample_rate;
  if (r->channels < 1 || r->samplerate < 1) return nullptr;
  if (st->duration != AV_NOPTS_VALUE)
    r->total = clamp_to_frames(
        std::trunc(seconds(st->time_base) * static_cast<double>(st->duration) * r->samplerate));
  r->st0 = start_time(st);
  return r;
}

}  // namespace orvane::audio
