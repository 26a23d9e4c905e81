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
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/av_common.h"
#include "audio/container_probe.h"
#include "audio/decode/aiff_layout.h"
#include "audio/decode/dr_decoder.h"
#include "audio/decode/empty_stream.h"
#include "audio/decode/flac_first_frame.h"
#include "audio/decode/flac_frames.h"
#include "audio/decode/flac_layout.h"
#include "audio/decode/flac_src.h"
#include "audio/decode/frame_placer.h"
#include "audio/decode/joined_parts.h"
#include "audio/decode/link_trim.h"
#include "audio/decode/mp3_parts.h"
#include "audio/decode/mp4_plain_info.h"
#include "audio/decode/mp4_track_times.h"
#include "audio/decode/mpg123_mem.h"
#include "audio/decode/ogg_granules.h"
#include "audio/decode/ogg_info.h"
#include "audio/decode/ogg_links.h"
#include "audio/decode/open_failure.h"
#include "audio/decode/packet_count.h"
#include "audio/decode/packet_samples.h"
#include "audio/decode/sample_index.h"
#include "audio/decode/block_clock.h"
#include "audio/decode/table_clock.h"
#include "audio/decode/part_convert.h"
#include "audio/decode/wavpack_pieces.h"
#include "audio/decode/wav_layout.h"
#include "audio/decode/wide_frame.h"
#include "audio/error.h"
#include "audio/ffmpeg_log.h"
#include "audio/file_map.h"
#include "audio/frame_runs.h"
#include "audio/mem_seek.h"
#include "audio/probe.h"
#include "audio/time_window.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav", msg); }

// FFmpeg logs only errors for the life of the process, and prints none of
// them: they go into the failures they explain (ffmpeg_log).
const int g_log_level = [] {
  keep_ffmpeg_log();
  return 0;
}();

constexpr int kIoBuf = 65536;
// Seeks aim this far (plus the codec's own pre-roll) before the first wanted
// sample: far enough that the page or key frame the demuxer lands on is
// usually before it, near enough that a window costs little more than
// itself.
constexpr double kSeekBackoff = 0.25;
// A seek that lands too late is tried again this many times further back
// before decoding from the beginning instead.
constexpr int kSeekTries = 3;
// Samples decoded after a seek before positions are known are held, up to
// this many frames, and placed once an anchor is found; beyond it the seek
// is tried again from further back instead.
constexpr int64_t kMaxHeldFrames = int64_t{1} << 20;
// Frames decoded from the beginning, at most, to learn how timestamps map to
// positions (an anchor needs two pages); a stream without one in that many is
// decoded from the beginning for every window.
constexpr int kOriginFrames = 1024;
// Largest up-front reservation of a decode, in frames; longer results grow.
constexpr int64_t kMaxReserveFrames = int64_t{1} << 25;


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
  ~MemIO() { rewind(); }

  // Frees the I/O context and starts again at the first byte.
  void rewind() {
    if (avio) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
    pos = 0;
  }

  static int read_cb(void* op, uint8_t* dst, int n) {
    auto* io = static_cast<MemIO*>(op);
    if (io->pos >= io->size) return AVERROR_EOF;
    size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), io->size - io->pos);
    std::memcpy(dst, io->data + io->pos, k);
    // Zeros in place of bytes of a file cut short under its mapping are
    // not the file's: the read fails, and the caller says why
    // (FileMap::check_whole).
    if (FileMap::cut_at(io->data)) return AVERROR(EIO);
    io->pos += k;
    return static_cast<int>(k);
  }

  // A seek may pass the end, as in a file: FFmpeg's AIFF reader skips a
  // chunk whose stated size runs past the bytes before it looks at the
  // samples (an AIFF cut inside SSND's size had been refused from memory
  // and read from a path).
  static int64_t seek_cb(void* op, int64_t off, int whence) {
    auto* io = static_cast<MemIO*>(op);
    if (whence & AVSEEK_SIZE) return static_cast<int64_t>(io->size);
    const int64_t p = mem_seek_target(io->pos, io->size, off, whence & ~AVSEEK_FORCE, true);
    if (p < 0) return -1;
    io->pos = static_cast<size_t>(p);
    return p;
  }
};

// A mapped file as FFmpeg reads it: the one mapping every step of the
// road reads (Bytes), from the stream's first byte (past any bytes in front
// of it, stream_front), so that a file renamed over the path or rewritten
// during the call is read as one file, layout and samples alike.
struct FrontedFile {
  std::shared_ptr<const FileMap> map;
  std::vector<uint8_t> copy;  // or the input as the decode is to read it (Bytes::copied)
  std::unique_ptr<MemIO> io;
};

struct Fmt {
  std::unique_ptr<FrontedFile> in;  // the input of a fronted file, else null
  AVFormatContext* p = nullptr;
  Fmt() = default;
  Fmt(const Fmt&) = delete;
  Fmt& operator=(const Fmt&) = delete;
  ~Fmt() { close(); }
  void close() {
    if (p) avformat_close_input(&p);
  }
  // The context goes with the input it reads.
  void swap(Fmt& o) {
    std::swap(p, o.p);
    std::swap(in, o.in);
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
// `forced` names the demuxer (null: FFmpeg's probe picks it).
bool open_local(Fmt& f, const std::string& path, const AVInputFormat* forced = nullptr) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  const int r = avformat_open_input(&f.p, url.c_str(), forced, &opts);
  av_dict_free(&opts);
  return r >= 0;
}

// `path`, where the bytes are a file's, names them to FFmpeg's probe (its
// guess by extension) and to resources the file refers to, as open_local
// does; the bytes are still read from `io` alone.
bool open_memory(Fmt& f, MemIO& io, const AVInputFormat* forced = nullptr,
                 const std::string* path = nullptr) {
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
  if (!path) {
    f.p->io_open = refuse_nested_open;
    return avformat_open_input(&f.p, nullptr, forced, nullptr) >= 0;
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + *path;
  const int r = avformat_open_input(&f.p, url.c_str(), forced, &opts);
  av_dict_free(&opts);
  return r >= 0;
}

double seconds(AVRational tb) { return av_q2d(tb); }

// Frames in `ticks` of `tb` at `sr`, rounded down; in integers where the
// time base is a plain fraction, so that a length stated in samples comes
// back as stated (in doubles, 1/48000 times 48000 falls short of 1).
int64_t ticks_to_frames(int64_t ticks, AVRational tb, int sr) {
  if (ticks >= 0 && tb.num > 0 && tb.den > 0 && sr > 0) {
    const int64_t r = av_rescale_rnd(ticks, int64_t{tb.num} * sr, tb.den, AV_ROUND_DOWN);
    if (r >= 0) return std::min(r, static_cast<int64_t>(kMaxFrames));
  }
  return clamp_to_frames(std::trunc(seconds(tb) * sr * static_cast<double>(ticks)));
}

// The two layouts hold the same channels, in any order.
bool same_channels(const AVChannelLayout& a, const AVChannelLayout& b) {
  if (a.nb_channels != b.nb_channels) return false;
  for (int i = 0; i < a.nb_channels; ++i)
    if (av_channel_layout_index_from_channel(&b, av_channel_layout_channel_from_index(&a, i)) < 0)
      return false;
  return true;
}

// Sets the converter up for frames of `layout`, `fmt` and `rate` to
// interleaved float32 of the same channels and rate: in FFmpeg's default
// order for the channel count where the channels are the same set, else in
// their own order.  Between two different sets the converter mixes instead
// of placing: quad (FL FR BL BR) read as 4.0 (FL FR FC BC) had a silent
// third channel and the back pair folded into the fourth.
bool init_converter(Swr& swr, const AVChannelLayout& layout, int fmt, int rate) {
  const int ch = layout.nb_channels;
  AVChannelLayout out_layout, in_layout;
  av_channel_layout_default(&out_layout, ch);
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in_layout, ch);
  else if (av_channel_layout_copy(&in_layout, &layout) < 0)
    return false;
  if (!same_channels(in_layout, out_layout)) {
    av_channel_layout_uninit(&out_layout);
    if (av_channel_layout_copy(&out_layout, &in_layout) < 0) {
      av_channel_layout_uninit(&in_layout);
      return false;
    }
  }
  if (swr.p) swr_free(&swr.p);
  const int r = swr_alloc_set_opts2(&swr.p, &out_layout, AV_SAMPLE_FMT_FLT, rate, &in_layout,
                                    static_cast<AVSampleFormat>(fmt), rate, 0, nullptr);
  av_channel_layout_uninit(&out_layout);
  av_channel_layout_uninit(&in_layout);
  return r >= 0 && swr.p && swr_init(swr.p) >= 0;
}

// Sets the converter up again where a decoded frame differs from what it was
// set up for: a chained Ogg or spliced stream may change the channels or the
// rate part-way (a frame of another layout would be read past its planes),
// and the sample format or channel order may change alone.  The converter
// keeps each frame's own channels and rate; PartConvert takes it from there.
// False when it cannot be set up.
bool fit_converter(Swr& swr, const AVFrame* fr) {
  int64_t in_fmt = -1, in_rate = -1;
  AVChannelLayout in_layout{};
  if (av_opt_get_int(swr.p, "in_sample_fmt", 0, &in_fmt) < 0 ||
      av_opt_get_int(swr.p, "in_sample_rate", 0, &in_rate) < 0 ||
      av_opt_get_chlayout(swr.p, "in_chlayout", 0, &in_layout) < 0)
    return false;
  const bool same_layout =
      in_layout.nb_channels == fr->ch_layout.nb_channels &&
      (fr->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
       av_channel_layout_compare(&in_layout, &fr->ch_layout) == 0);
  av_channel_layout_uninit(&in_layout);
  if (in_fmt == fr->format && in_rate == fr->sample_rate && same_layout) return true;
  return init_converter(swr, fr->ch_layout, fr->format, fr->sample_rate);
}

// The demuxer goes by `name` (one of the comma-separated names it has).
bool is_demuxer(const AVFormatContext* fc, const char* name) {
  if (!fc->iformat || !fc->iformat->name) return false;
  const char* names = fc->iformat->name;
  const size_t len = std::strlen(name);
  for (const char* p = names; (p = std::strstr(p, name)) != nullptr; p += len)
    if ((p == names || p[-1] == ',') && (p[len] == ',' || p[len] == '\0')) return true;
  return false;
}

// The converter to float32 was not set up for samples of this kind.
std::string converter_refusal(int channels, int fmt, int rate) {
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt));
  return "the sample converter takes no " + std::string(name ? name : "unknown") + " samples in " +
         std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
}

// Why a stream whose decoder is open has no rate or channels to convert
// by: the header field that states none, or states what the decoder does
// not take.  Empty where it has both.
std::string missing_layout(const AVStream* st, const AVCodecContext* cc) {
  const std::string codec = cc->codec && cc->codec->name ? cc->codec->name : "the";
  if (cc->sample_rate <= 0)
    return "FFmpeg finds the stream a sample rate of " + std::to_string(cc->sample_rate) +
           ": its header states none, or no frame of it decodes";
  if (cc->ch_layout.nb_channels >= 1) return {};
  const AVCodecParameters* par = st->codecpar;
  // A TTA header states its channel count at bytes 6-7.
  if (par->codec_id == AV_CODEC_ID_TTA && par->extradata && par->extradata_size >= 8)
    return "the TTA header states " + std::to_string(par->extradata[6] | par->extradata[7] << 8) +
           " channels, a count FFmpeg's TTA decoder gives no channel layout for";
  return "FFmpeg's " + codec + " decoder takes no channel count from the stream's header";
}

// Decoder and converter of one stream.  `why` gets the failing step.
bool setup_decoder(AVFormatContext* fc, int idx, int threads, bool reader, bool manual_trim,
                   Codec& cc, Swr& swr, std::string* why) {
  AVStream* st = fc->streams[idx];
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) return *why = "no decoder", false;
  cc.p = avcodec_alloc_context3(dec);
  if (!cc.p) return *why = "alloc codec ctx", false;
  if (avcodec_parameters_to_context(cc.p, st->codecpar) < 0) return *why = "params to ctx", false;
  cc.p->pkt_timebase = st->time_base;
  // The frames of a raw FLAC stream state their own places, so one whose
  // checksum fails is left out (silence where it was) rather than decoded
  // into noise.
  if (st->codecpar->codec_id == AV_CODEC_ID_FLAC && is_demuxer(fc, "flac"))
    cc.p->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
  // The caller trims the start and end itself (Ogg links).
  if (manual_trim) cc.p->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (reader) {
    cc.p->thread_count = 1;
  } else {
    cc.p->thread_count = threads;
    cc.p->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  if (avcodec_open2(cc.p, dec, nullptr) < 0)
    return *why = "open codec" + ffmpeg_log_reason(), false;
  *why = missing_layout(st, cc.p);
  if (!why->empty()) return false;
  if (cc.p->ch_layout.nb_channels <= kConverterChannels &&
      !init_converter(swr, cc.p->ch_layout, cc.p->sample_fmt, cc.p->sample_rate))
    return *why = converter_refusal(cc.p->ch_layout.nb_channels, cc.p->sample_fmt,
                                    cc.p->sample_rate),
           false;
  return true;
}

double start_time(const AVStream* st) {
  return st->start_time != AV_NOPTS_VALUE ? seconds(st->time_base) * st->start_time : 0.0;
}

// Converts one decoded frame, in its own channels and rate, into `scratch`;
// returns the frames converted.
int64_t convert(Swr& conv, const AVFrame* fr, std::vector<float>& scratch) {
  if (fr->ch_layout.nb_channels > kConverterChannels) return wide_frame_to_f32(fr, scratch);
  if (!conv.p || !fit_converter(conv, fr))
    fail(converter_refusal(fr->ch_layout.nb_channels, fr->format, fr->sample_rate));
  SwrContext* swr = conv.p;
  const int ch = fr->ch_layout.nb_channels;
  const int cap = std::max(swr_get_out_samples(swr, fr->nb_samples), fr->nb_samples);
  if (cap <= 0 || ch < 1) return 0;
  scratch.resize(static_cast<size_t>(cap) * ch);
  uint8_t* out = reinterpret_cast<uint8_t*>(scratch.data());
  const int got = swr_convert(swr, &out, cap, const_cast<const uint8_t**>(fr->extended_data),
                              fr->nb_samples);
  return got < 0 ? 0 : got;
}

// The encoded bytes of the input, where a length is read from them (Ogg
// pages, ADTS, AC-3 and WavPack headers, AIFF chunks, whether MP4 is in
// fragments) and where its stream begins: a caller's buffer, or a file
// mapped when first asked for (when it is opened).  Both are seen from the
// stream's first byte on, past any bytes in front of it (stream_front).
// Bytes of the input from `front` on that are its stream: all of them, but
// for an MPEG audio stream the built-in reader takes, which ends where its
// frame walk does (mp3_stream_end), so that FFmpeg decodes no false frames
// out of junk that the other roads do not read either.
// 0 for such a stream in which the walk finds no frames: no stream at all,
// which FFmpeg is not given (its demuxer, chosen by a file name's
// extension, reads through any number of bytes for a frame: 12 s for a
// header before 1 GiB of zeros).
// Bare ADTS or AC-3 frames end likewise (bare_frames_end): FFmpeg's
// demuxer would read through 1 GiB of zeros behind one frame for a next
// sync (36 s).
size_t stream_bytes(const uint8_t* d, size_t n, size_t front, Format route) {
  if (!d) return n - front;
  const uint8_t* s = d + front;
  const size_t m = n - front;
  // MP3 first: a stray ADTS or AC-3 header may stand in front of its frames.
  if (route == Format::Mp3) {
    const size_t end = mp3_stream_end(d, n);
    return end > front ? end - front : 0;
  }
  const bool bare =
      m >= 2 && ((s[0] == 0xFF && (s[1] & 0xF6) == 0xF0) || (s[0] == 0x0B && s[1] == 0x77));
  return bare ? bare_frames_end(s, m) : m;
}

// The input is sniffed once (InputKind), by the caller where it has done so
// already, and every step here takes that reading.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n, const InputKind* kind = nullptr) {
    take(d, n, kind ? *kind : input_kind(d, n));
  }
  // `map`: the caller's mapping of the file, which `kind` (the caller's
  // sniff) read; null to map it here when first asked for.
  explicit Bytes(const std::string& path, const InputKind* kind = nullptr,
                 std::shared_ptr<const FileMap> map = nullptr)
      : path_(&path), map_(std::move(map)), known_(kind != nullptr) {
    if (kind) kind_ = *kind;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  // False when there are none (a file that cannot be mapped).
  bool get(const uint8_t*& d, size_t& n) {
    if (!data_ && path_ && !tried_) {
      tried_ = true;
      if (!map_ || !map_->data) {
        auto m = std::make_shared<FileMap>();
        map_ = nullptr;
        if (m->map(*path_)) map_ = std::move(m);
      }
      if (map_) take(map_->data, map_->size, known_ ? kind_ : input_kind(map_->data, map_->size));
    }
    d = data_;
    n = size_;
    return data_ != nullptr;
  }
  // The road the whole input is read by (read_route), known once get()
  // mapped a file where the caller did not sniff it.
  Format route() const { return kind_.route; }
  // The sniff of the whole input, where it is known (route_known).
  const InputKind& kind() const { return kind_; }
  bool route_known() const { return known_ || data_; }
  // FFmpeg is given a copy of the stream (ogg_granules_raised), which
  // stream() gives; get() gives the bytes as they stand.
  bool copied() const { return !copy_.empty(); }
  // The descriptor of the mapped file, -1 for a caller's buffer.
  int fd() const { return map_ ? map_->fd : -1; }
  // The mapping of the file, once get() found one; null for a caller's
  // buffer or a file that cannot be mapped.
  const std::shared_ptr<const FileMap>& map() const { return map_; }
  // Bytes of the input in front of the stream (known once get() mapped a
  // file).
  size_t front() const { return front_; }
  // The stream is only part of the input: bytes stand in front of it or
  // after its end.
  bool part() const { return front_ > 0 || front_ + size_ < whole_; }
  // The input holds no stream to give FFmpeg (stream_bytes).
  bool none() const { return data_ && size_ == 0 && whole_ > 0; }
  // Bytes of the whole input.
  size_t whole() const { return whole_; }
  // ": " and why no reader takes the input, where its bytes show it
  // (open_failure_reason); empty where they do not.
  std::string refusal() {
    const uint8_t* d = nullptr;
    size_t n = 0;
    if (!get(d, n)) return {};
    return open_failure_reason(kind_.route, whole_data_, whole_);
  }
  // The stream of a caller's buffer as FFmpeg is to read it.
  const uint8_t* stream() const { return copied() ? copy_.data() : data_; }
  size_t stream_size() const { return size_; }
  // Lengths read from a file cut short under them are not the file's
  // (FileMap::check_whole); a no-op for a caller's buffer.
  void check_whole() const {
    if (map_) map_->check_whole();
  }

 private:
  void take(const uint8_t* d, size_t n, const InputKind& kind) {
    kind_ = kind;
    front_ = kind.sniffed.front;
    data_ = d ? d + front_ : nullptr;
    size_ = stream_bytes(d, n, front_, kind.route);
    whole_ = n;
    whole_data_ = d;
    if (data_ && kind.sniffed.format == Format::Ogg) copy_ = ogg_granules_raised(data_, size_);
  }

  InputKind kind_;
  size_t front_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t whole_ = 0;
  const uint8_t* whole_data_ = nullptr;
  std::vector<uint8_t> copy_;
  const std::string* path_ = nullptr;
  std::shared_ptr<const FileMap> map_;
  bool tried_ = false;
  bool known_ = false;  // kind_ is the caller's
};

// A short stream of bare ADTS or AC-3 frames (the package writes one to
// three for up to 1000 samples), which FFmpeg's probe does not take, or
// takes for something else by a guess (at 88.2 kHz two ADTS frames had been
// taken for an MPEG transport stream): its demuxer, named.  Null for
// anything else.
const AVInputFormat* bare_frames_format(Bytes& bytes) {
  const uint8_t* d = nullptr;
  size_t n = 0;
  const char* name = bytes.get(d, n) ? bare_frames_demuxer(d, n) : nullptr;
  return name ? av_find_input_format(name) : nullptr;
}

// The most FFmpeg's format probe reads of an input (its default).
constexpr size_t kFormatProbeBytes = size_t{1} << 20;

// The probe chose by a guess: bytes that are bare frames throughout are
// read as such instead.
bool probe_guessed(const Fmt& f) { return f.p->probe_score <= AVPROBE_SCORE_RETRY; }

bool open_bytes(Fmt& f, MemIO& io, Bytes& bytes);

// The bytes begin with an Ogg page header as FFmpeg's probe takes one
// (version 0, no flags beyond the three defined).
bool ogg_page_start(const uint8_t* d, size_t n) {
  return n >= 27 && std::memcmp(d, "OggS", 5) == 0 && d[5] <= 7;
}

// FFmpeg's probe of a mapped file's bytes, named by the file's path, and
// the same steps after it as for any file (open_path).
bool open_named(Fmt& f, MemIO& io, const std::string& path, Bytes& bytes, const uint8_t* d,
                size_t n) {
  // Ogg pages are read by FFmpeg's Ogg demuxer, named, as the decode's
  // own walk reads them: its probe of the format had been a quarter of a
  // 2 s window's time.  Where it does not open them, the file is probed as
  // any other.
  if (ogg_page_start(d, n)) {
    if (open_memory(f, io, av_find_input_format("ogg"), &path)) return true;
    if (f.p) avformat_close_input(&f.p);
    io.rewind();
  }
  if (open_memory(f, io, nullptr, &path)) {
    // A demuxer the file's name chose where its bytes make none (junk past
    // the look for frames named .ac3, random bytes named .bin, which the
    // name makes binary text) is no reading: the same bytes in memory open
    // as nothing.  Only a score a name can give asks.
    if (f.p->probe_score > AVPROBE_SCORE_EXTENSION) return true;
    const AVInputFormat* forced = probe_guessed(f) ? bare_frames_format(bytes) : nullptr;
    if (!forced && !probe_guesses_format(d, n, kFormatProbeBytes)) {
      f.close();
      return false;
    }
    if (!probe_guessed(f) || !forced) return true;
    avformat_close_input(&f.p);
    io.rewind();
    if (open_memory(f, io, forced, &path)) return true;
    io.rewind();
    return open_memory(f, io, nullptr, &path);
  }
  const AVInputFormat* forced = bare_frames_format(bytes);
  if (!forced) return false;
  io.rewind();
  return open_memory(f, io, forced, &path);
}

// Opens a local file, naming the demuxer of a short stream of bare frames
// where the probe does not take it.  A file that can be mapped is read
// from the mapping of `bytes`, the one its layout is read from, named by
// its path; a file with bytes in front of its stream is given to FFmpeg
// from the stream on, as a caller's buffer is.  One that cannot be mapped
// (a pipe, a special file) is opened by its path.
bool open_path(Fmt& f, const std::string& path, Bytes& bytes) {
  f.close();
  f.in.reset();
  const uint8_t* d = nullptr;
  size_t n = 0;
  const bool mapped = bytes.get(d, n);
  if (bytes.none()) return false;
  if (mapped) {
    f.in = std::make_unique<FrontedFile>();
    if (bytes.copied()) {
      f.in->copy.assign(bytes.stream(), bytes.stream() + bytes.stream_size());
      f.in->io = std::make_unique<MemIO>(f.in->copy.data(), f.in->copy.size());
    } else {
      f.in->map = bytes.map();
      f.in->io = std::make_unique<MemIO>(bytes.stream(), bytes.stream_size());
    }
    if (bytes.copied() || bytes.part()) return open_bytes(f, *f.in->io, bytes);
    return open_named(f, *f.in->io, path, bytes, d, n);
  }
  if (open_local(f, path)) {
    if (!probe_guessed(f)) return true;
    const AVInputFormat* forced = bare_frames_format(bytes);
    if (!forced) return true;
    avformat_close_input(&f.p);
    return open_local(f, path, forced) || open_local(f, path);
  }
  const AVInputFormat* forced = bare_frames_format(bytes);
  return forced && open_local(f, path, forced);
}

bool open_bytes(Fmt& f, MemIO& io, Bytes& bytes) {
  if (bytes.none()) return false;
  const bool opened = open_memory(f, io);
  if (opened && !probe_guessed(f)) return true;
  const AVInputFormat* forced = bare_frames_format(bytes);
  if (!forced) return opened;
  if (f.p) avformat_close_input(&f.p);
  io.rewind();
  const bool named = open_memory(f, io, forced);
  if (named || !opened) return named;
  if (f.p) avformat_close_input(&f.p);
  io.rewind();
  return open_memory(f, io);  // the probe's guess, as it was
}

// Runs `body`, which reads the input.  Where it fails on bare ADTS frames
// whose first the input ends inside, which hold nothing to decode and no
// header FFmpeg has read whole to tell the rate and channels, the failure
// says so (the converter had refused a rate of 0, "swr init").  The bytes
// are looked at only then.
template <class Body>
auto explain_failure(Bytes& bytes, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::runtime_error&) {
    const uint8_t* d = nullptr;
    size_t n = 0;
    if (bytes.get(d, n) && adts_first_frame_cut(d, n))
      fail("the ADTS stream holds no whole frame: the input ends inside its first frame");
    throw;
  }
}

// A file FFmpeg does not open that describes an empty stream (empty_stream),
// asked for its first audio stream: that stream's facts in `e`.
bool empty_input(Bytes& bytes, int stream, EmptyStream* e) {
  const uint8_t* d = nullptr;
  size_t n = 0;
  return stream <= 0 && bytes.get(d, n) && empty_stream(d, n, e);
}

// The same, failing with `why` where the input is not such a file.
EmptyStream empty_or_fail(Bytes& bytes, int stream, const std::string& why) {
  EmptyStream e;
  if (!empty_input(bytes, stream, &e)) {
    const std::string refusal = bytes.refusal();
    fail(why + (refusal.empty() ? ffmpeg_log_reason() : refusal));
  }
  return e;
}

AudioInfo empty_info(const EmptyStream& e) {
  AudioInfo i;
  i.channels = e.channels;
  i.samplerate = e.samplerate;
  i.streams = 1;
  return i;
}

DecodedAudio empty_decode(const EmptyStream& e) {
  DecodedAudio a;
  a.channels = e.channels;
  a.samplerate = e.samplerate;
  return a;
}

class EmptyReader final : public NativeReader {
 public:
  explicit EmptyReader(const EmptyStream& e) {
    channels = e.channels;
    samplerate = e.samplerate;
    total = 0;
  }
  int64_t read(float*, int64_t) override { return 0; }
  bool seek(int64_t frame) override { return frame >= 0; }
};

// What the whole decode of a stream holds where FFmpeg's own trimming falls
// short: the links of an Ogg stream, whose trimming the decode takes over,
// and the length when the container records it exactly (the last granule of
// each Ogg link; in MP4 an iTunes gapless tag, else the track's edit list:
// FFmpeg applies either at the start but not at the end, so that the
// encoder's padding would be kept; in MP4 and TTA no more than the sample
// table delivers; in raw AC-3 and E-AC-3 the whole frames before the first
// bytes that are not one, where no frame follows; in AIFF the samples of the
// SSND chunk, which the decode reads, where FFmpeg's length comes from the
// COMM chunk; in ADTS the frames' headers).  `parts` is set where the stream
// is known to change its rate or channels part-way (ADTS headers; a chained
// Ogg stream is counted apart): the timestamps after a change do not count
// the converted frames, so positions are counted from the beginning.
//
// `mp3_parts` holds the parts of a joined MP3 stream that the built-in
// reader takes (mp3_spans), which this road then decodes one by one as
// that reader does.  `first_rate` is the rate a FLAC stream's first frame
// states, 0 where it states none: where the stream info states another, the
// frames pass as they are, under the stated rate, as the built-in reader
// gives them; only a later change between frames is converted.
//
// The frames of a raw FLAC stream (`flac_frames`) are handed to the decoder
// one by one, each with the first sample its header states (frame number
// times `flac_block` in a fixed-size stream), in samples of `flac_rate`.
struct Extent {
  LinkTrim trim;
  int64_t length = -1;
  // Where the length is counted (-1): no more than this, where the
  // container states an end but not what the packets before it decode to
  // (an MP4 edit list over Opus or Vorbis joined with -f concat); -1 for
  // none.
  int64_t cap = -1;
  // The end the decode stops at: the length, else the cap.
  int64_t bound() const { return length >= 0 ? length : cap; }
  bool parts = false;
  std::vector<Mp3Span> mp3_parts;
  // ID3 tags between the frames of an MP3 stream the built-in reader takes
  // (files joined with their tags): FFmpeg's demuxer loses the frame after
  // such a tag, so the decode is handed the frames without them.
  std::vector<ByteRange> mp3_tags;
  // The first frame's fourth header byte as the demuxer is to read it
  // (mp3_lead_mode_byte), at `mp3_lead_at`; SIZE_MAX for none.
  size_t mp3_lead_at = SIZE_MAX;
  uint8_t mp3_lead_byte = 0;
  int first_rate = 0;
  bool flac_frames = false;
  int64_t flac_block = 0;
  // The pieces a raw FLAC stream's frame numbers show (flac_pieces): a cut
  // starts at its first frame's number, joined pieces follow one another
  // whatever their numbers, which the demuxer's seek cannot follow.
  StreamPieces flac_parts;
  // The same for a WavPack file's block indexes (wavpack_pieces).
  StreamPieces wv_pieces;
  // FLAC frames in a single Ogg link, timed by their own headers (the
  // demuxer's timestamps after a lost page count on from the page before):
  // the STREAMINFO block size that numbers them; -1 for other streams.
  int64_t ogg_flac_block = -1;
  bool adts_junk = false;  // see seeks_by_decoding
  // The container's timestamps count the samples only roughly (an MP4
  // sample table, Ogg granules or WavPack headers written again on a copy
  // through another container): frames follow one another from the
  // beginning.
  bool rough_times = false;
  // The length is counted from the packets, whatever the headers state
  // (Vorbis and Opus in MP4 fragments, which state the encoder's durations
  // though their timestamps place the packets).
  bool count_packets = false;
  // The timing of a single Vorbis or Opus link's packets after pages the
  // demuxer skipped.
  OggClock ogg_clock;
  // Its pages place a seek (ogg_seek_hint): the demuxer reads the bytes
  // whose granules they hold (not a copy with granules moved).
  bool ogg_page_seek = false;
  // After a seek in such a Vorbis link: the place (in the stream's ticks)
  // that the packets ending well before it are kept from the decoder up to
  // (ogg_lead_packet); INT64_MIN for none.
  int64_t vorbis_skip_to = INT64_MIN;
  // Of such a Vorbis link: the timestamp (in samples) of the whole decode's
  // first sample, its first kept sample's granule position, which FFmpeg's
  // timestamps count from after its first packet; INT64_MIN for others.
  // A seek takes it instead of decoding the first pages to learn it
  // (FramePlacer's origin): a first page of a second's packets had been a
  // sixth of a 2 s window's time.
  int64_t vorbis_origin = INT64_MIN;
  // The timing of the packets of an MP4 sample table that counts samples
  // only roughly, from their number in it, or of Matroska blocks counted
  // from the beginning (block_clock).
  TableClock table_clock;
  // Matroska blocks, or the packets of a joined Ogg link, whose places
  // block_clock may count, where a seek is worth the reading.
  bool countable_blocks = false;
  // Since the input was opened: frames decoded, and whether the decoder was
  // handed a packet and refused one.
  int64_t frames_out = 0;
  bool sent = false, refused = false;
  // How often the demuxer's input was taken up again after damage
  // (resync_wavpack).
  int resyncs = 0;
  int flac_rate = 0;
  // The rate frames of the stream's own layout come in.
  int part_rate(int stated) const { return first_rate > 0 ? first_rate : stated; }
  bool counted_from_start() const { return trim.chained() || parts; }
  // Positions are reached by decoding from the beginning: where they are
  // counted from it, in a raw ADTS stream with bytes that are no frame
  // between its frames, whose timestamps after a seek the demuxer estimates
  // from the bytes (counting frames lost there that the decode does not),
  // and where timestamps count samples only roughly (a seek would land
  // wherever their rounding puts it).
  bool seeks_by_decoding() const {
    return counted_from_start() || adts_junk || rough_times || !flac_parts.single() ||
           !wv_pieces.single();
  }
};

// The time base the decoder's frames and their placing count in: the
// stream's, or samples where a block clock restamps the packets in them.
AVRational clock_base(const AVStream* st, const Extent& e) {
  const int rate = e.table_clock.sample_rate();
  return rate > 0 ? AVRational{1, rate} : st->time_base;
}

// The length an iTunes encoder states in its gapless tag ("iTunSMPB": a
// zero, the priming, the padding and the length in hexadecimal), -1 without
// one.
int64_t itunes_length(const AVFormatContext* fc) {
  const AVDictionaryEntry* tag = av_dict_get(fc->metadata, "iTunSMPB", nullptr, 0);
  unsigned zero = 0, priming = 0, padding = 0;
  unsigned long long length = 0;
  if (!tag || !tag->value ||
      std::sscanf(tag->value, " %x %x %x %llx", &zero, &priming, &padding, &length) != 4 ||
      length == 0 || length > static_cast<unsigned long long>(kMaxFrames))
    return -1;
  return static_cast<int64_t>(length);
}

// The stream's first indexed sample lies before its start (an MP4 edit
// list that states priming).
bool starts_early(const AVStream* st) {
  AVStream* s = const_cast<AVStream*>(st);  // the index accessors take it mutable
  const AVIndexEntry* e =
      avformat_index_get_entries_count(s) > 0 ? avformat_index_get_entry(s, 0) : nullptr;
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  return e && e->timestamp < start;
}

// Every link of a chained Ogg stream decodes after the ones before it, and
// converts to the first one's layout; FFmpeg's demuxer cannot go on into a
// link of another codec, and some changes of channels have no rule: such a
// stream fails on every road instead of ending early.
void check_links(const std::vector<OggLink>& links) {
  for (size_t k = 1; k < links.size(); ++k) {
    if (links[k].codec != links[0].codec)
      fail("link " + std::to_string(k + 1) + " of the chained Ogg stream has another codec " +
           "than the first; it cannot be decoded as one stream");
    PartConvert::check(links[k].channels, links[k].rate, links[0].channels, links[0].rate);
  }
}

// Whether the index of a stream of fixed frames times at least every other
// sample, one of the last two among them, where the frames before it end
// (its timestamps in samples, from the first one's): a table that drifts
// from the frames once (a copy out of Matroska) stays off to its end.
bool meets_frame_count(const AVStream* st) {
  AVStream* s = const_cast<AVStream*>(st);  // the index accessors take it mutable
  const int n = avformat_index_get_entries_count(s);
  const int64_t frame = st->codecpar->frame_size;
  if (n < 2 || frame <= 0 || !fixed_frame_codec(st->codecpar->codec_id) ||
      st->time_base.num != 1 || st->time_base.den != st->codecpar->sample_rate)
    return false;
  const int64_t t0 = avformat_index_get_entry(s, 0)->timestamp;
  int met = 0;
  bool near_end = false;
  for (int i = 1; i < n; ++i) {
    const bool meets = avformat_index_get_entry(s, i)->timestamp - t0 == i * frame;
    met += meets;
    if (i >= n - 2) near_end = near_end || meets;
  }
  return near_end && 2 * met >= n - 1;
}

Extent extent_of(const AVFormatContext* fc, int idx, Bytes& bytes) {
  Extent e;
  const AVStream* st = fc->streams[idx];
  const uint8_t* d = nullptr;
  size_t n = 0;
  if (is_demuxer(fc, "ogg") && bytes.get(d, n)) {
    int ordinal = 0;
    for (int i = 0; i < idx; ++i)
      ordinal += fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    e.trim = LinkTrim(ogg_links(d, n, ordinal));
    check_links(e.trim.links());
    e.length = e.trim.length();
    const std::vector<OggLink>& links = e.trim.links();
    // A joined FLAC link's frame numbers go back at each join: its frames
    // follow one another instead.
    if (links.size() == 1 && links[0].codec == OggCodec::Flac && links[0].head.size() >= 2 &&
        !links[0].joined)
      e.ogg_flac_block = int64_t{links[0].head[0]} << 8 | links[0].head[1];
    // Granules that do not count the samples time nothing: the link's
    // packets follow one another, and positions are reached by decoding.
    e.rough_times = links.size() == 1 && (links[0].rough_granules || links[0].joined);
    // A joined link's packets are counted for a seek (block_clock); not a
    // FLAC link's, whose granules go back at each join, so that the
    // demuxer's search by granule does not find its place.
    e.countable_blocks =
        links.size() == 1 && links[0].joined && links[0].codec != OggCodec::Flac;
    if (links.size() == 1 && !e.rough_times) {
      e.ogg_clock = OggClock(links[0].pages);
      e.ogg_page_seek = !bytes.copied();
      if (e.ogg_page_seek && links[0].codec == OggCodec::Vorbis)
        e.vorbis_origin = links[0].first_kept;
    }
  } else if (is_demuxer(fc, "aac")) {
    if (bytes.get(d, n)) e.length = count_adts_frames(d, n, st->codecpar->sample_rate, &e.parts);
    e.adts_junk = e.length < 0;
  } else if (is_demuxer(fc, "mp3")) {
    if (bytes.get(d, n)) {
      std::vector<ByteRange> tags;
      Mp3Walk walk;
      std::vector<Mp3Span> spans = mp3_walk_spans(d, n, &walk, &tags);
      const bool builtin = bytes.route() == Format::Mp3;
      e.parts = std::any_of(spans.begin(), spans.end(), [&](const Mp3Span& s) {
        return s.rate != spans[0].rate || s.channels != spans[0].channels;
      });
      // Bytes that begin as MP3 are the built-in reader's: its parts (each
      // file joined on with its own encoder delay and padding) hold here
      // too.  Bytes cut inside a frame are FFmpeg's on every road.
      if (spans.size() > 1 && builtin) e.mp3_parts = std::move(spans);
      // FFmpeg's demuxer leaves the encoder padding at the end where the
      // tag's byte count falls well short of the bytes (a file tagged or
      // edited after encoding): its frame count still holds where the
      // frames agree with it.
      else if (builtin) e.length = mp3_tagged_length(d, n, &walk);
      // Bytes between the file's start (or its leading ID3v2 tag) and the
      // first frame hide the gapless tag frame from FFmpeg's demuxer, which
      // then decodes the encoder delay and padding as audio: they are taken
      // out with the tags, as the built-in reader skips them (one 0xFF byte
      // in front had made the first 2,257 samples silence and lost the last
      // 2,257).
      const size_t head = std::min(id3v2_size(d, n), n), first = mp3_first_frame(d, n);
      if (builtin && !spans.empty() && first > head && first < n)
        tags.insert(tags.begin(), ByteRange{head, first});
      // Junk between frames is not decoded either, as the built-in reader
      // does not decode it (FFmpeg would take false syncs in it for frames).
      if (builtin && e.mp3_parts.empty() && walk.cut > 0) walk.junk.push_back({walk.cut, n});
      if (builtin && e.mp3_parts.empty() && !walk.junk.empty()) {
        tags.insert(tags.end(), walk.junk.begin(), walk.junk.end());
        std::sort(tags.begin(), tags.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
      }
      if (builtin) e.mp3_tags = std::move(tags);
      // A first frame the demuxer would pass over is played, as the
      // built-in reader plays it (a damaged Xing id in FFmpeg's own files,
      // whose tag frame is stereo before joint-stereo frames, lost 1,152
      // samples).
      const int lead = builtin && first < n ? mp3_lead_mode_byte(d, n, first) : -1;
      if (lead >= 0) {
        e.mp3_lead_at = first + 3;
        e.mp3_lead_byte = static_cast<uint8_t>(lead);
      }
    }
  } else if (is_demuxer(fc, "flac")) {
    // (FFmpeg's stream parameters may hold either rate by now, its
    // decoder's the stated one.)
    if (bytes.get(d, n)) {
      e.first_rate = flac_first_frame_rate(d, n);
      e.flac_block = flac_numbering_block(d, n);
      e.flac_parts = flac_layout(d, n, e.flac_block, !serial_decode());
    }
    e.flac_frames = st->codecpar->codec_id == AV_CODEC_ID_FLAC;
    e.flac_rate = st->codecpar->sample_rate;
  } else if (is_demuxer(fc, "aiff")) {
    int64_t frames = 0;
    if (bytes.get(d, n) && aiff_frames(d, n, &frames)) e.length = frames;
  } else if ((is_demuxer(fc, "ac3") || is_demuxer(fc, "eac3")) && bytes.get(d, n)) {
    // The decoder makes something of a frame cut short or nothing, as the
    // cut falls, and of bytes after the last frame that look like a header
    // (junk, a damaged tail): the whole decode ends before them.
    e.length = count_ac3_frames(d, n, st->codecpar->sample_rate);
  } else if (is_demuxer(fc, "mp4") || is_demuxer(fc, "tta")) {
    // No stated length holds beyond what the sample table delivers (a cut
    // file, damaged counts or time scale); a gapless tag that states more
    // than that is not believed, and the edit list states the length.
    // The duration of the track states an end only where the durations it
    // adds up count samples (not `rough_times`) and it ends inside the last
    // sample: a stream copied from Matroska adds up durations rounded to
    // milliseconds, and one whose last sample's duration the muxer did not
    // know (0, a copy from CAF) ends where that sample begins; the samples
    // decode to more than either says.  Fragments copied from Matroska,
    // whose index the decode completes, are counted from their packets.
    const bool mp4 = is_demuxer(fc, "mp4");
    const bool have_bytes = bytes.get(d, n);
    const bool whole_index = !mp4 || (have_bytes && !mp4_fragmented(d, n));
    e.rough_times = mp4 && !index_counts_frames(fc, idx);
    // Opus packets are counted by their own headers where the table's
    // spacing does not count them (where it does, reading every packet's
    // first byte would only cost).
    const bool opus_tocs = st->codecpar->codec_id == AV_CODEC_ID_OPUS && e.rough_times;
    const IndexedFrames ix = indexed_frames(fc, idx, whole_index, d, n, opus_tocs);
    const int64_t held = ix.held;
    const int64_t tagged = mp4 ? itunes_length(fc) : -1;
    int64_t stated = -1;
    bool edit_end = false;  // `stated` is where the edit list ends
    if (tagged >= 0 && (held < 0 || tagged <= held)) {
      stated = tagged;
    } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
      const Mp4TrackTimes times = mp4 && have_bytes ? mp4_track_times(d, n, st->id) : Mp4TrackTimes{};
      // Fragments state where their last sample ends from time 0: a
      // later piece of a stream (an HLS or DASH segment behind its init)
      // starts where its first fragment's decode time says (the start less
      // the priming an edit skips), and holds no more than from there (one
      // had been stated 353,280 samples long of what every read gives).
      int64_t from = 0;
      if (!whole_index && st->start_time != AV_NOPTS_VALUE && st->start_time > 0) {
        const bool media_ticks = st->time_base.num == 1 &&
                                 static_cast<uint32_t>(st->time_base.den) == times.media_scale;
        const int64_t skip = times.edit && media_ticks ? times.edit_start : 0;
        from = skip <= INT64_MAX - st->start_time ? st->start_time + skip : 0;
        if (from >= st->duration) from = 0;
      }
      int64_t table =
          ticks_to_frames(st->duration - from, st->time_base, st->codecpar->sample_rate);
      // Where the table's last sample lasts all it decodes to (the table
      // trims nothing at the end), an edit whose length is the table's span
      // rounded to the movie's coarser time scale (milliseconds, as FFmpeg
      // writes it) ends where the table does: MP3 copied out of MPEG-TS
      // had lost 11 samples.  So does a media header written short of the
      // table's durations by a muxer fed rounded timestamps (PCM copied out
      // of Matroska had lost 44 samples on every road).
      const int64_t to_end = times.edit_to_table_end();
      const int sr = st->codecpar->sample_rate;
      // (-1 without a usable media time scale, as a damaged header has.)
      const int64_t last_frames = times.media_frames(times.last_duration, sr);
      const bool whole_last =
          to_end >= 0 && (pcm_frame_bytes(st->codecpar) > 0 ||
                          (held >= 0 && last_frames >= held - ix.last_start));
      // The edit's end as it stands holds where it lies past the table's
      // span: files joined with -f concat squeeze the sample at each seam
      // in the table (1152 spaced 835) while it decodes whole, so that the
      // samples decode past the span, and the edit, written from the
      // span, ends where it says in what they decode to, whatever the
      // table's rhythm (its end had been ignored there: MP3, Opus and
      // Vorbis joins read 232 to 451 samples past it).
      // So it does where the table is made of such pieces and its last
      // sample is trimmed by more than a movie tick (three pieces of -f
      // segment joined back): a trim the muxer was told, where rounding to
      // milliseconds (a copy out of Matroska: 1536 spaced 1499) trims less,
      // and a last sample that lasts nothing (a table from NUT) is left out
      // of the edit made from the table.
      const bool trimmed = held >= 0 && times.last_duration > 0 && last_frames >= 0 &&
                           times.movie_scale > 0 &&
                           (static_cast<__int128>(held - ix.last_start) - last_frames) *
                                   times.movie_scale > sr;
      edit_end = whole_last || (to_end >= 0 && trimmed &&
                                (!e.rough_times || index_counts_frames_piecewise(fc, idx)));
      // A trimmed last sample ends where the edit says, even a part of a
      // movie tick short of the span, and no later than the track.
      if (edit_end) {
        const AVCodecID id = st->codecpar->codec_id;
        // (Joined Opus and Vorbis space a seam within the spacings their
        // packets can have: no seam shows in the table.)
        const bool seams = id == AV_CODEC_ID_OPUS || id == AV_CODEC_ID_VORBIS ||
                           index_has_seam(fc, idx);
        table = times.edit_end_frames(sr, whole_last, seams);
      }
      // A table that spaces its samples otherwise than by what they decode
      // to still states the end where its times meet the frames' count at
      // every other sample or more: an
      // encoder's timestamps spaced 1472 and 576 in turn (two AAC frames a
      // pair) time the edit list as a regular table does (its end had been
      // ignored there, 816 samples read past it).  Rounded timestamps
      // copied from another container meet it only now and then.
      const bool adds_up = e.rough_times && held >= 0 && meets_frame_count(st);
      // Fragments state no edit: their samples' durations end the stream,
      // also joined with -f concat, where a piece's trimmed end squeezes a
      // sample at the seam (1152 spaced 835; MP3 had been read 317 samples
      // past the end).  A seam trimmed by less than a millisecond does not
      // tell a join from a copy out of Matroska.
      const bool joined_fragments = !whole_index && !times.edit && e.rough_times &&
                                    index_counts_frames_piecewise(fc, idx) &&
                                    index_has_trimmed_seam(fc, idx);
      if ((!e.rough_times || adds_up || edit_end || joined_fragments) &&
          (held < 0 || table > ix.last_start))
        stated = table;
      else
        edit_end = false;
    }
    e.length = held < 0 ? stated : stated < 0 ? held : std::min(stated, held);
    // Opus and Vorbis frames, which vary in size, are counted from the
    // packets where the table spaces them roughly: its sum, and the edit
    // list made from it, are not their samples.
    const AVCodecID codec = st->codecpar->codec_id;
    // So are those of fragments, whose durations FFmpeg's muxer takes from
    // the encoder's timestamps, not from what the packets decode to
    // (fragmented Vorbis had been stated 113 samples long of mono and read
    // 112 short of stereo).  Vorbis timestamps still place the packets; a
    // window of Opus placed by them differs from the whole decode (by up to
    // 6e-5), so Opus is decoded from the beginning, as in a rough table.
    const bool variable = codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_VORBIS;
    if (!whole_index && codec == AV_CODEC_ID_OPUS) e.rough_times = true;
    e.count_packets = variable && !whole_index;
    // (Opus packets state their own samples: where the index read them,
    // the table's sum is not needed.)
    if (variable && !ix.lengths_known && (e.count_packets || e.rough_times)) {
      // The table's spacing is not what these packets decode to: their
      // count is, up to the edit's end.
      if (edit_end && !e.count_packets) e.cap = stated;
      e.length = -1;
    }
    // The Opus decoder drops its pre-skip itself unless the first packet
    // says how much to drop, which FFmpeg does where the edit list states
    // the priming (the first sample then lies before the start).  A table
    // copied from a container that kept no priming counts the pre-skip in.
    // An edit's end counts what the decode gives, the pre-skip dropped: the
    // skip comes off the table's samples only.
    if (codec == AV_CODEC_ID_OPUS && e.length > 0 && !starts_early(st)) {
      const int64_t skip = opus_preskip(st->codecpar);
      if (!edit_end)
        e.length = std::max<int64_t>(e.length - skip, 0);
      else if (held >= 0)
        e.length = std::min(stated, std::max<int64_t>(held - skip, 0));
    }
    // A rough table whose samples all decode to known counts times its
    // packets by their number in it: they are then placed, and sought, as
    // in a table that counts samples.  Not for AAC and AC-3, whose
    // decoders draw noise and dither from a state that runs on through the
    // whole stream: their windows equal the whole decode only when decoded
    // from the beginning, as such tables are now.
    const bool decoder_state_runs_on =
        codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_AC3 || codec == AV_CODEC_ID_EAC3;
    if (e.rough_times && !decoder_state_runs_on && whole_index && ix.lengths_known &&
        st->time_base.num == 1 &&
        st->time_base.den == st->codecpar->sample_rate) {
      AVStream* s = const_cast<AVStream*>(st);  // the index accessors take it mutable
      std::vector<int64_t> stamps(static_cast<size_t>(avformat_index_get_entries_count(s)));
      for (size_t i = 0; i < stamps.size(); ++i)
        stamps[i] = avformat_index_get_entry(s, static_cast<int>(i))->timestamp;
      e.table_clock = TableClock(std::move(stamps), ix.lengths);
      e.rough_times = !e.table_clock.active();
    }
  } else if (is_demuxer(fc, "wv") && bytes.get(d, n)) {
    e.rough_times = !wavpack_indexes_count(d, n);
    e.wv_pieces = wavpack_pieces(d, n);
  } else if (is_demuxer(fc, "matroska")) {
    // Matroska's ticks name samples only where a sample is a whole number
    // of them.  Ticks a little shorter than a sample (mkvmerge's 22,674 ns
    // at 44.1 kHz, 20,832 ns at 48 kHz) are rounded from each block's
    // time, and a file appended to another goes on from the first one's
    // stated end, not from the samples its packets decode to (one frame to
    // 48 samples off per join): frames follow one another from the
    // beginning.
    const AVRational tb = st->time_base;
    const int64_t sr = st->codecpar->sample_rate;
    e.rough_times = tb.num < 1 || sr < 1 || tb.den % (int64_t{tb.num} * sr) != 0;
    const AVCodecID codec = st->codecpar->codec_id;
    // (Not AC-3, whose decoder's dither runs on through the stream: its
    // windows equal the whole decode only when decoded from the beginning.)
    // Ticks longer than a sample (FFmpeg's muxer counts milliseconds, also
    // into a pipe, where it writes no cues) are counted in samples.
    e.countable_blocks = e.rough_times && tb.num > 0 && int64_t{tb.num} * sr != tb.den &&
                         codec != AV_CODEC_ID_AC3 && codec != AV_CODEC_ID_EAC3;
  }
  return e;
}

// PCM in WAV, Wave64 or CAF whose block alignment (bytes per packet) is not
// its channels times its sample size: FFmpeg's demuxer cuts its packets to
// whole blocks, its decoder drops each packet's odd bytes without a word,
// and its seeks go by the block and the byte rate.  A WAV-family header
// whose derived fields do not both state blocks of no whole number of
// frames (wav_fields_name_another_frame) reads as the WAV reader and
// libsndfile read it, a frame of channels times sample bytes: the stream's
// derived fields are set from that frame.  One whose two derived fields
// do, and a CAF (which states no byte rate), name no one layout: refused
// on every road.
void settle_pcm_blocks(AVFormatContext* fc, int idx) {
  AVCodecParameters* par = fc->streams[idx]->codecpar;
  const int frame = pcm_frame_bytes(par);
  if (frame <= 0 || par->block_align == frame) return;
  const bool wav = is_demuxer(fc, "wav") || is_demuxer(fc, "w64");
  if (!wav && !is_demuxer(fc, "caf")) return;
  const int ch = par->ch_layout.nb_channels;
  const int bits = frame / ch * 8;
  if (wav && !wav_fields_name_another_frame(ch, bits, par->block_align,
                                            static_cast<uint64_t>(par->bit_rate) / 8,
                                            static_cast<uint64_t>(par->sample_rate))) {
    par->block_align = frame;
    par->bit_rate = int64_t{frame} * 8 * par->sample_rate;
    // The packets the stream's probe read were cut to the old blocks: they
    // are dropped and read again from the start of the data.
    if (av_seek_frame(fc, idx, 0, AVSEEK_FLAG_BACKWARD) < 0) fail("cannot seek to the start");
    return;
  }
  if (par->block_align <= 0) return;
  fail("the header's block alignment of " + std::to_string(par->block_align) +
       " bytes contradicts its " + std::to_string(ch) + " channels of " +
       std::to_string(bits) + " bits (" + std::to_string(frame) + " bytes a frame)");
}

// FFmpeg's decoder of a raw FLAC stream takes its channels and sample size
// from the stream info: it mixes frames of other channels into the stated
// ones and refuses every frame of another sample size.  The frames say what
// they hold, as the built-in reader reads them (flac_restate_layout).
void take_flac_frames_layout(AVFormatContext* fc, int idx, Bytes& bytes) {
  AVCodecParameters* par = fc->streams[idx]->codecpar;
  const uint8_t* d = nullptr;
  size_t n = 0;
  if (par->codec_id != AV_CODEC_ID_FLAC || !is_demuxer(fc, "flac") || !par->extradata ||
      par->extradata_size < 34 || !bytes.get(d, n))
    return;
  const FlacFrameAt first = flac_first_frame(d, n);
  if (!flac_restate_layout(par->extradata + 10, first)) return;
  av_channel_layout_uninit(&par->ch_layout);
  av_channel_layout_default(&par->ch_layout, first.channels);
  if (first.bits > 0) par->bits_per_raw_sample = first.bits;
}

// Frames of the whole decode: the extent's length, else counted from the
// packets where the headers only estimate (ADTS, Matroska and WebM, a
// length from the bit rate or from the span of the timestamps, which leaves
// out the last packet of an MPEG transport stream; WMA in any container) or
// say nothing, else the headers' length; -1 when unknown.  Counting reads
// the input to its end.
int64_t frames_counted(AVFormatContext* fc, int idx, const Extent& e, Bytes& bytes);

int64_t stream_frames(AVFormatContext* fc, int idx, const Extent& e, Bytes& bytes) {
  if (e.length >= 0) return e.length;
  const int64_t n = frames_counted(fc, idx, e, bytes);
  return e.cap >= 0 && n >= 0 ? std::min(n, e.cap) : n;
}

int64_t frames_counted(AVFormatContext* fc, int idx, const Extent& e, Bytes& bytes) {
  const AVStream* st = fc->streams[idx];
  const int sr = st->codecpar->sample_rate;
  const uint8_t* d = nullptr;
  size_t size = 0;
  // A raw FLAC stream is as long as the built-in reader reads it: the
  // stated count where the data end there, else the frames a decode gives
  // (this road places the frames as that decode does).
  if (e.flac_frames && bytes.get(d, size)) {
    FlacSource flac;
    if (flac.open_mem(d, size)) return flac.frames();
  }
  // Files of bare frames: walked by their headers (the demuxers estimate
  // the length from the bit rate or take the first header's word for it;
  // ADTS, AC-3 and E-AC-3 are walked for the extent).
  if (is_demuxer(fc, "wv") && bytes.get(d, size)) {
    const int64_t n = count_wavpack_frames(d, size);
    if (n >= 0) return n;
  }
  // A length from the bit rate is exact where the bit rate cannot change:
  // PCM.
  const AVCodecID codec = st->codecpar->codec_id;
  const bool constant_rate = av_get_bits_per_sample(codec) > 0;
  // VOC splits its samples into blocks with headers between, which a length
  // from the bit rate counts as samples.
  // RealMedia states a length in its header even where it holds no packet.
  // WMA's decoder drops two frames at the start and gives one more at the
  // end, which no container's length counts (ASF states its packets' span).
  // WAV states a length from the bit rate for any codec, which holds only
  // for a constant one; AVI's stream header counts more than its packets
  // hold, and PCM there is followed by the index, not by more samples.
  // NUT states where its last packet starts, not where it ends.  CAF counts
  // every packet of a codec without a constant rate as a whole frame, and
  // FFmpeg's CAF muxer writes the frame size of a stream copied from
  // another container as it finds it (often none): neither holds a frame
  // that states its own length (the last one, ALAC or FLAC).
  const bool wma = codec == AV_CODEC_ID_WMAV1 || codec == AV_CODEC_ID_WMAV2;
  const bool estimate = is_demuxer(fc, "matroska") || e.rough_times || e.count_packets ||
                        e.cap >= 0 ||
                        is_demuxer(fc, "aac") ||
                        is_demuxer(fc, "voc") || is_demuxer(fc, "rm") || wma ||
                        is_demuxer(fc, "avi") || is_demuxer(fc, "nut") ||
                        ((is_demuxer(fc, "wav") || is_demuxer(fc, "caf")) && !constant_rate) ||
                        st->duration == AV_NOPTS_VALUE ||
                        fc->duration_estimation_method == AVFMT_DURATION_FROM_PTS ||
                        (fc->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE &&
                         !constant_rate);
  if (e.count_packets) {
    // The timestamps place the packets: the last seconds are enough (a
    // 10-minute file had been read through).  Else from the start again.
    const int64_t n = count_vorbis_tail_frames(fc, idx, 2.0);
    if (n >= 0) return n;
    const int64_t t0 = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (av_seek_frame(fc, idx, t0, AVSEEK_FLAG_BACKWARD) < 0) return -1;
  }
  if (estimate) {
    const int64_t n = count_decoded_frames(fc, idx);
    if (n >= 0) return n;
  }
  if (st->duration != AV_NOPTS_VALUE) {
    // PCM holds no more than the whole frames its bytes hold.  CAF states
    // a duration from the file's size, tags after the data included; the
    // data chunk's size, which the demuxer reads to and no further, counts
    // the frames (a 128-byte tag after 16-bit mono had been counted as 64
    // frames of audio).
    int64_t stated = ticks_to_frames(st->duration, st->time_base, sr);
    if (is_demuxer(fc, "caf") && pcm_frame_bytes(st->codecpar) > 0 && st->nb_frames > 0)
      stated = std::min(stated, st->nb_frames);
    const int64_t present = count_pcm_frames(fc, idx);
    return present >= 0 ? std::min(stated, present) : stated;
  }
  if (fc->duration != AV_NOPTS_VALUE)
    return clamp_to_frames(std::trunc(static_cast<double>(fc->duration) * 1e-6 * sr));
  return -1;
}

AudioInfo info_opened(Fmt& f, int stream, Bytes& bytes) {
  if (!probe_streams(f.p)) fail("no stream info" + ffmpeg_log_reason());
  int count = 0;
  const int idx = resolve_audio_stream(f.p, stream, &count);
  if (idx < 0) fail("no audio stream " + std::to_string(stream));
  settle_pcm_blocks(f.p, idx);
  take_flac_frames_layout(f.p, idx, bytes);
  // A stream no road can decode has no length to give (a damaged header's
  // channel count the converter cannot take): the decoder and converter a
  // load sets up are set up here too, and refuse as there.
  Codec cc;
  Swr swr;
  std::string why;
  if (!setup_decoder(f.p, idx, 1, true, false, cc, swr, &why)) fail(why);
  const AVStream* st = f.p->streams[idx];
  AudioInfo info;
  info.streams = count;
  info.channels = st->codecpar->ch_layout.nb_channels;
  info.samplerate = st->codecpar->sample_rate;
  info.frames =
      std::max<int64_t>(stream_frames(f.p, idx, extent_of(f.p, idx, bytes), bytes), 0);
  return info;
}

// Samples a decoder needs after a seek before its output equals the whole
// decode: the stream's own seek pre-roll, and two frames where frames have a
// fixed size (an AAC frame overlaps the one before it).
int64_t preroll_of(const AVCodecParameters* par) {
  return std::max<int64_t>({int64_t{par->seek_preroll}, 2 * int64_t{par->frame_size}, 0});
}

// FFmpeg times the frames of a raw stream, and those after the first of
// an MPEG transport or program stream packet, by adding up their durations
// in the stream's ticks; where a frame is not a whole number of them (AC-3
// at 44.1 kHz: 1536 samples are 3134.69 ticks of 90 kHz, added as 3134) the
// timestamps drift from the samples, a sample in every three frames.
// Frames without a size of their own count in the codec's unit (AC-3 1536,
// E-AC-3 blocks of 256).
bool summed_timestamps(const AVFormatContext* fc, const AVStream* st, int sr) {
  const AVRational tb = st->time_base;
  const bool parsed = (fc->iformat->flags & AVFMT_GENERIC_INDEX) ||
                      is_demuxer(fc, "mpegts") || is_demuxer(fc, "mpeg");
  if (!parsed || tb.num < 1 || tb.den < 1 || sr < 1) return false;
  const AVCodecParameters* par = st->codecpar;
  int64_t unit = par->frame_size;
  if (unit <= 0)
    unit = par->codec_id == AV_CODEC_ID_AC3    ? kAc3FrameSamples
           : par->codec_id == AV_CODEC_ID_EAC3 ? kEac3BlockSamples
                                               : 1;
  return unit * tb.den % (int64_t{sr} * tb.num) != 0;
}

FramePlacer::Stated stated_packets(const AVFormatContext* fc, const AVStream* st) {
  using S = FramePlacer::Stated;
  if (is_demuxer(fc, "mov")) return S::kFrames;
  // A WavPack block's header states its first sample; an ADTS stream's
  // frames, each a packet of its own, are timed by the packets before them
  // (a frame the decoder refuses leaves its hole).
  if (is_demuxer(fc, "wv") || is_demuxer(fc, "aac")) return S::kFrames;
  if (!is_demuxer(fc, "ogg")) return S::kNo;
  switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_OPUS:
      return S::kAnchored;
    case AV_CODEC_ID_VORBIS:
      return S::kAheadOnly;
    default:
      return S::kNo;
  }
}

// Where the decode trims Ogg links itself, timestamps trim nothing at the
// start: FFmpeg's are off by its guessed first packet, and a later link's
// restart below the first one's.
FramePlacer placer_for(const AVFormatContext* fc, int idx, int sr, const Extent& e) {
  const AVStream* st = fc->streams[idx];
  // A raw FLAC stream's frames state their own places from its first frame
  // on (the origin below): the demuxer's start time is the timestamp its
  // parser gave the first packet, a later frame's where a damaged header
  // hid the boundary after the first, which would trim that frame away.
  const double st0 = e.trim.active() || e.flac_frames ? -HUGE_VAL : start_time(st);
  const AVRational tb = clock_base(st, e);
  FramePlacer pl(tb.num, tb.den, sr, st0, summed_timestamps(fc, st, sr));
  // The timestamps of a raw FLAC stream's frames are their headers' (as
  // handed to the decoder) where they are counted in the decoder's rate.
  // FLAC frames in Ogg are timed by their headers as well (stamp_flac_packet).
  if ((e.flac_frames && e.flac_rate == sr) || e.ogg_flac_block >= 0) {
    pl.set_stated(FramePlacer::Stated::kFrames);
    // A raw FLAC stream starts at its first frame, whatever number that
    // states (a cut), as in the built-in reader; a damaged first frame is
    // silence in its place at sample 0, not the origin of the samples
    // after it (every later sample had moved a frame earlier).
    if (e.flac_frames) pl.set_origin(e.flac_parts.origin());
  }
  // MP4's sample table places every packet where it counts the samples,
  // and so do a single Ogg link's granule positions (a chained stream's
  // restart in each link) and others (stated_packets).
  else if (!e.counted_from_start() && !e.rough_times)
    pl.set_stated(stated_packets(fc, st));
  return pl;
}

int64_t pts_of(const AVFrame* fr) {
  return fr->pts != AV_NOPTS_VALUE ? fr->pts : FramePlacer::kNoPts;
}

// A piece of the whole decode: samples [from, to) of a buffer, in the
// stream's rate and channels, with the timestamp and input position of the
// frame they came from; none for converted samples, whose timestamps would
// not count them.
struct Chunk {
  int64_t from = 0, to = 0;
  int64_t pts = FramePlacer::kNoPts;
  int64_t pos = -1;
};

// Places a chunk: its timestamp (in `tb`) is the frame's moved on by `from`
// samples.
FramePlacer::Place place_chunk(FramePlacer& pl, const Chunk& c, AVRational tb, int sr) {
  int64_t pts = c.pts;
  if (pts != FramePlacer::kNoPts && c.from > 0)
    pts += av_rescale_q(c.from, AVRational{1, sr}, tb);
  return pl.place(pts, c.to - c.from, c.pos);
}

// Sets the decoder up again from a later Ogg link's own header (its
// codec's extradata: an Opus identification header, a FLAC STREAMINFO), as
// if the link were decoded alone: FFmpeg's decoders of either keep the first
// link's channels, gain or block sizes otherwise.  False (the decoder is only
// emptied) when it cannot be.
bool reopen_with(Codec& cc, const std::vector<uint8_t>& head) {
  const AVCodec* dec = cc.p->codec;
  AVCodecContext* c = avcodec_alloc_context3(dec);
  if (!c) return false;
  c->pkt_timebase = cc.p->pkt_timebase;
  c->flags2 = cc.p->flags2;
  c->thread_count = cc.p->thread_count;
  c->thread_type = cc.p->thread_type;
  c->extradata = static_cast<uint8_t*>(av_mallocz(head.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (c->extradata) {
    std::memcpy(c->extradata, head.data(), head.size());
    c->extradata_size = static_cast<int>(head.size());
  }
  if (!c->extradata || avcodec_open2(c, dec, nullptr) < 0) {
    avcodec_free_context(&c);
    return false;
  }
  avcodec_free_context(&cc.p);
  cc.p = c;
  return true;
}

// Hands the decoder the first FLAC frame `pkt` holds (flac_packet_frame),
// timed by the first sample its header states, and leaves the rest in `pkt`
// for the next call (released once none is left).  A frame the decoder
// refuses is dropped, as a refused packet is.
void send_flac_frame(AVCodecContext* c, AVPacket* pkt, const Extent& e, AVRational tb) {
  if (pkt->size <= 0 || !pkt->data) {
    av_packet_unref(pkt);  // (an empty packet would end the decode)
    return;
  }
  const FlacPacketFrame fr =
      flac_packet_frame(pkt->data, static_cast<size_t>(pkt->size), e.flac_block);
  const int size = pkt->size;
  pkt->size = static_cast<int>(fr.bytes);
  // Frames of a later piece are timed on from the piece before, in the
  // first piece's numbers (the placer's origin).
  int64_t first = fr.first;
  if (first >= 0 && !e.flac_parts.single() && pkt->pos >= 0)
    first = e.flac_parts.place(static_cast<uint64_t>(pkt->pos), first) + e.flac_parts.origin();
  pkt->pts = pkt->dts = first >= 0 && e.flac_rate > 0
                            ? av_rescale_q(first, AVRational{1, e.flac_rate}, tb)
                            : AV_NOPTS_VALUE;
  avcodec_send_packet(c, pkt);
  av_packet_free_side_data(pkt);
  pkt->data += fr.bytes;
  pkt->size = size - static_cast<int>(fr.bytes);
  if (pkt->pos >= 0) pkt->pos += static_cast<int64_t>(fr.bytes);
  if (pkt->size <= 0) av_packet_unref(pkt);
}

// A packet that holds one FLAC frame, timed by the first sample its header
// states (kept as it is where the header is damaged).
void stamp_flac_packet(AVPacket* pkt, int64_t block, int rate, AVRational tb) {
  if (!pkt->data || pkt->size <= 0 || rate <= 0) return;
  const FlacFrameAt h = flac_frame_at(pkt->data, static_cast<size_t>(pkt->size), block);
  if (h.first >= 0) pkt->pts = pkt->dts = av_rescale_q(h.first, AVRational{1, rate}, tb);
}

// A packet of a stream in pieces (StreamPieces), timed on from the piece
// before its own.
void time_piece_packet(AVPacket* pkt, const StreamPieces& pieces, int rate, AVRational tb) {
  if (pkt->pts == AV_NOPTS_VALUE || pkt->pos < 0 || rate <= 0) return;
  const AVRational sample{1, rate};
  const int64_t at = av_rescale_q(pkt->pts, tb, sample);
  const int64_t moved = pieces.place(static_cast<uint64_t>(pkt->pos), at) - at;
  if (moved == 0) return;
  const int64_t ticks = av_rescale_q(moved, sample, tb);
  pkt->pts += ticks;
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += ticks;
}

// A packet of a single Vorbis or Opus link, timed past the pages the
// demuxer skipped before it (OggClock).
void time_ogg_packet(AVPacket* pkt, OggClock& clock, int rate, AVRational tb) {
  if (pkt->pts == AV_NOPTS_VALUE || rate <= 0) return;
  const AVRational sample{1, rate};
  const int64_t at = av_rescale_q(pkt->pts, tb, sample);
  const int64_t length = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, sample) : 0;
  const int64_t moved = clock.place(pkt->pos, at, length) - at;
  if (moved == 0) return;
  const int64_t ticks = av_rescale_q(moved, sample, tb);
  pkt->pts += ticks;
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += ticks;
}

// The longest Vorbis packet decodes to half its longest block (8192).
constexpr int64_t kVorbisMaxPacket = 4096;

// A Vorbis packet read after a seek that ends so far before the place the
// seek aimed at that the packet after it ends there too: the decoder needs
// only the packet before the first one whose samples are kept (whose
// overlap it completes), as libvorbis decodes after a seek.  A page holds
// up to a second of packets; those decoded for nothing had been half of a
// 2 s window's time.
bool ogg_lead_packet(Extent& e, const AVPacket* pkt, AVRational tb, int rate) {
  if (e.vorbis_skip_to == INT64_MIN) return false;
  if (pkt->pts != AV_NOPTS_VALUE && pkt->duration > 0 && rate > 0 &&
      pkt->pts + pkt->duration +
              av_rescale_q(kVorbisMaxPacket, AVRational{1, rate}, tb) <=
          e.vorbis_skip_to)
    return true;
  e.vorbis_skip_to = INT64_MIN;
  return false;
}

// Where FFmpeg's WavPack demuxer meets bytes that are no block header (a
// cut or damaged block), it ends the input; the blocks after it are found
// again by their "wvpk" mark, each stating its first sample, so that only
// what was lost is silent.  True where the input goes on from a later
// block; at most kMaxResyncs times per input.
constexpr int kMaxResyncs = 4096;

bool resync_wavpack(AVFormatContext* f, Extent& e) {
  if (!is_demuxer(f, "wv") || !f->pb || ++e.resyncs > kMaxResyncs) return false;
  AVIOContext* pb = f->pb;
  const int64_t from = avio_tell(pb);
  if (from < 0) return false;
  // The mark is searched from just after where the failed header began
  // (the demuxer read its 32 bytes), so that every search moves on.
  int64_t at = std::max<int64_t>(from - 31, 0);
  if (avio_seek(pb, at, SEEK_SET) < 0) return false;
  uint8_t buf[1 << 16];
  size_t keep = 0;
  for (;;) {
    const int n = avio_read(pb, buf + keep, static_cast<int>(sizeof buf - keep));
    if (n <= 0) return false;
    const size_t have = keep + static_cast<size_t>(n);
    for (size_t i = 0; i + 4 <= have; ++i) {
      if (std::memcmp(buf + i, "wvpk", 4) != 0) continue;
      const int64_t mark = at + static_cast<int64_t>(i);
      return avio_seek(pb, mark, SEEK_SET) >= 0;
    }
    // The last three bytes may begin a mark the next read completes.
    keep = std::min<size_t>(3, have);
    std::memmove(buf, buf + have - keep, keep);
    at += static_cast<int64_t>(have - keep);
  }
}

// Errors the decoder may report while it is drained before the decode ends:
// each frame thread holds at most one.
constexpr int kDrainErrors = 64;

// The next decoded frame of stream `idx` in `frm`: true with a frame, false
// at the end.  Packets of other streams and packets the decoder refuses are
// dropped; a decoding error ends the stream when `stop_on_error`, else
// reading goes on with the next packet (and, once the input has ended, with
// the frames the decoder's other threads still hold).  An AC-3 or E-AC-3
// packet that begins with whole frames is handed over as those alone, one
// that holds only a frame the junk after it cut off not at all
// (ac3_packet_checked); a raw FLAC stream's packets a frame at a time
// (send_flac_frame), what is left of one staying in `pkt` between calls.
bool next_frame(AVFormatContext* f, int idx, Codec& cc, AVPacket* pkt, AVFrame* frm,
                bool& flushed, bool stop_on_error, Extent& ext) {
  const bool ac3 = cc.p->codec_id == AV_CODEC_ID_AC3 || cc.p->codec_id == AV_CODEC_ID_EAC3;
  const bool adts = cc.p->codec_id == AV_CODEC_ID_AAC && is_demuxer(f, "aac");
  const bool flac = ext.flac_frames;
  const AVRational tb = f->streams[idx]->time_base;
  const int pcm_block = pcm_frame_bytes(f->streams[idx]->codecpar);
  LinkTrim& links = ext.trim;
  int drain_errors = 0;
  // The end of a stream that held packets of which the decoder took none
  // (a codec tag that does not fit the bytes) is an error, not an empty
  // stream.
  auto end = [&ext]() {
    if (ext.frames_out == 0 && ext.sent && ext.refused)
      fail("no packet of the stream could be decoded" + ffmpeg_log_reason());
    return false;
  };
  for (;;) {
    const int r = avcodec_receive_frame(cc.p, frm);
    if (r == 0) {
      ++ext.frames_out;
      return true;
    }
    if (r != AVERROR_EOF && r != AVERROR(EAGAIN)) ext.refused = true;
    if (r == AVERROR_EOF || (r != AVERROR(EAGAIN) && stop_on_error)) return end();
    if (flushed) {
      if (r == AVERROR(EAGAIN) || ++drain_errors > kDrainErrors) return end();
      continue;
    }
    if (flac && pkt->data) {
      send_flac_frame(cc.p, pkt, ext, tb);
      continue;
    }
    const int got = av_read_frame(f, pkt);
    if (got < 0) {
      if (got != AVERROR_EOF && resync_wavpack(f, ext)) continue;
      avcodec_send_packet(cc.p, nullptr);
      flushed = true;
      continue;
    }
    bool flush = false;
    if (pkt->stream_index == idx && links.admit(pkt->pos, flush)) {
      if (flush) {
        const std::vector<uint8_t>* head = links.new_head();
        if (!head || !reopen_with(cc, *head)) avcodec_flush_buffers(cc.p);
      }
      keep_start_skip(f, f->streams[idx], cc.p->delay, pkt);
      if (ext.table_clock.active()) ext.table_clock.restamp(pkt);
      if (ext.ogg_flac_block >= 0) stamp_flac_packet(pkt, ext.ogg_flac_block, cc.p->sample_rate, tb);
      if (ext.ogg_clock.active()) time_ogg_packet(pkt, ext.ogg_clock, cc.p->sample_rate, tb);
      if (ogg_lead_packet(ext, pkt, tb, cc.p->sample_rate)) {
        av_packet_unref(pkt);
        continue;
      }
      if (!ext.wv_pieces.single()) time_piece_packet(pkt, ext.wv_pieces, cc.p->sample_rate, tb);
      if (flac) {
        send_flac_frame(cc.p, pkt, ext, tb);
        continue;
      }
      if (ac3) {
        const Ac3Packet whole = ac3_packet_checked(pkt->data, static_cast<size_t>(pkt->size));
        if (whole.dropped) {
          av_packet_unref(pkt);
          continue;
        }
        if (whole.bytes) pkt->size = static_cast<int>(whole.bytes);
      }
      // An ADTS frame the parser ran on into bytes that are none (junk
      // before the next header) is handed over as its header states it:
      // the decoder refuses the frame with the junk.
      if (adts)
        if (const size_t whole = adts_frame_bytes(pkt->data, 0, static_cast<size_t>(pkt->size)))
          if (whole < static_cast<size_t>(pkt->size)) pkt->size = static_cast<int>(whole);
      // PCM bytes short of one sample frame (a file cut inside its first
      // one) hold no sample, as the length counts them; the decoder would
      // refuse them as damage.
      if (pkt->size < pcm_block) {
        av_packet_unref(pkt);
        continue;
      }
      ext.sent = true;
      const int sr = avcodec_send_packet(cc.p, pkt);
      if (sr < 0 && sr != AVERROR(EAGAIN)) ext.refused = true;
    }
    av_packet_unref(pkt);
  }
}

// What one stream's decode reads and converts with.
struct Decoding {
  AVFormatContext* f;
  int idx;
  Codec& cc;
  Swr& swr;
  AVPacket* pkt;
  AVFrame* frm;
  bool& flushed;
  Extent& ext;
  PartConvert& parts;
};

// The rate of a decoded frame.  FFmpeg's MPEG audio decoder labels the
// first frame after a change of rate with the rate before (it sets the new
// one after taking the frame's buffer; its context has it by then): a
// 22.05 kHz frame after 44.1 kHz ones would pass as 576 frames at 44.1 kHz.
int frame_rate(const AVCodecContext* c, const AVFrame* fr) {
  const AVCodecID id = c->codec_id;
  const bool mpeg = id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
  return mpeg && c->sample_rate > 0 ? c->sample_rate : fr->sample_rate;
}

// The next chunk of the whole decode in `buf`, false at the end: a decoded
// frame, cut to what the Ogg links keep while `counting` from the start, and
// brought to the stream's layout where it has another; at the end, the last
// samples of a converted part.
bool next_chunk(Decoding& d, bool stop_on_error, bool counting, std::vector<float>& buf,
                std::vector<float>& conv, Chunk& c) {
  if (!next_frame(d.f, d.idx, d.cc, d.pkt, d.frm, d.flushed, stop_on_error, d.ext)) {
    conv.clear();
    d.parts.finish(conv);
    if (conv.empty()) return false;
    const int ch = d.parts.channels();
    buf.swap(conv);
    c = Chunk{0, static_cast<int64_t>(buf.size()) / ch, FramePlacer::kNoPts, -1};
    return true;
  }
  const AVFrame* fr = d.frm;
  const int rate = frame_rate(d.cc.p, fr), ch = fr->ch_layout.nb_channels;
  c.pts = pts_of(fr);
  c.pos = fr->pkt_pos;
  int64_t got = 0;
  try {
    got = convert(d.swr, fr, buf);
  } catch (...) {
    av_frame_unref(d.frm);
    throw;
  }
  av_frame_unref(d.frm);
  c.from = 0;
  c.to = got;
  if (got > 0 && counting && d.ext.trim.active()) d.ext.trim.keep(c.pos, got, c.from, c.to);
  if (c.to <= c.from || d.parts.passes(rate, ch)) return true;
  conv.clear();
  d.parts.push(buf.data() + c.from * ch, c.to - c.from, rate, ch,
               d.ext.trim.active() ? d.ext.trim.current() : -1, conv);
  buf.swap(conv);
  c = Chunk{0, static_cast<int64_t>(buf.size()) / d.parts.channels(), FramePlacer::kNoPts, -1};
  return true;
}

// How far blocks are counted for a place `frames` into the stream.  A
// joined Ogg link is counted to its end: its packets are placed by their
// timestamps, which a packet past the count would state behind its place.
int64_t blocks_until(const AVFormatContext* fc, double frames) {
  return is_demuxer(fc, "ogg") ? INT64_MAX : clamp_to_frames(std::ceil(frames));
}

// Seeks land by the blocks' counted places (block_clock) instead of
// decoding from the beginning; the decoder `c` of stream `st` times its
// frames as the clock restamps the packets.
void take_block_clock(Extent& e, TableClock clock, AVCodecContext* c, const AVStream* st) {
  if (!clock.active()) return;
  e.table_clock = std::move(clock);
  e.rough_times = false;
  e.countable_blocks = false;
  c->pkt_timebase = clock_base(st, e);
}

// FFmpeg's Ogg demuxer finds a place by a bisection over the file that
// reads pages at each step, and lands a few pages before the one it looks
// for (a 2 s window at 5 minutes of Vorbis decoded 3.2 s).  The pages of a
// single link are known (OggClock): the two that bracket the place are
// handed to its search as index entries, the later one as far from the
// earlier as the search may go, so that it lands on the earlier page
// without reading.  The demuxer then times the packets by that page's
// granule as after its own search.
void ogg_seek_hint(AVFormatContext* f, int idx, const Extent& e, int64_t ticks) {
  AVStream* st = f->streams[idx];
  const int rate = st->codecpar->sample_rate;
  if (!e.ogg_page_seek || !e.ogg_clock.active() || rate <= 0) return;
  const int64_t at = av_rescale_q(ticks, st->time_base, AVRational{1, rate});
  OggPageStart before, after;
  if (!e.ogg_clock.pages_around(at, before, after) || after.pos <= before.pos ||
      after.pos - before.pos > INT_MAX)
    return;
  const AVRational sample{1, rate};
  av_add_index_entry(st, before.pos, av_rescale_q(before.start, sample, st->time_base), 0, 0,
                     AVINDEX_KEYFRAME);
  av_add_index_entry(st, after.pos, av_rescale_q(after.start, sample, st->time_base), 0,
                     static_cast<int>(after.pos - before.pos), AVINDEX_KEYFRAME);
}

// To the key frame or page at or before `ticks`, with an empty decoder,
// nothing left of the packet read before and the demuxer's timing taken
// as it comes.
bool seek_to(AVFormatContext* f, int idx, AVCodecContext* c, AVPacket* pkt, Extent& e,
             int64_t ticks) {
  if (e.table_clock.active()) ticks = e.table_clock.stated_at(ticks);
  ogg_seek_hint(f, idx, e, ticks);
  if (av_seek_frame(f, idx, ticks, AVSEEK_FLAG_BACKWARD) < 0) return false;
  e.ogg_clock.reset();
  e.vorbis_skip_to =
      e.ogg_page_seek && c->codec_id == AV_CODEC_ID_VORBIS ? ticks : INT64_MIN;
  avcodec_flush_buffers(c);
  av_packet_unref(pkt);
  return true;
}

// Stream information, the chosen stream, its extent and its decoder on an
// opened input.
void prepare_decode(Fmt& f, int stream, int threads, Bytes& bytes, int& idx, Extent& ext,
                    Codec& cc, Swr& swr) {
  if (cc.p) avcodec_free_context(&cc.p);
  if (swr.p) swr_free(&swr.p);
  if (!probe_streams(f.p)) fail("no stream info" + ffmpeg_log_reason());
  idx = resolve_audio_stream(f.p, stream, nullptr);
  if (idx < 0) fail("no audio stream " + std::to_string(stream));
  settle_pcm_blocks(f.p, idx);
  take_flac_frames_layout(f.p, idx, bytes);
  ext = extent_of(f.p, idx, bytes);
  // A chained stream's decoder is emptied or set up again between links,
  // which would drop the frames a frame-threaded decoder still holds.
  if (ext.trim.chained()) threads = 1;
  std::string why;
  if (!setup_decoder(f.p, idx, threads, false, ext.trim.active(), cc, swr, &why)) fail(why);
}

// Opens the same input again from its first byte, or throws as the first
// open would have.
using Reopen = std::function<void(Fmt&)>;

DecodedAudio decode_mp3_parts(const uint8_t* data, const std::vector<Mp3Span>& spans,
                              double offset_s, double duration_s, int threads);
std::vector<uint8_t> without_ranges(const uint8_t* data, size_t n,
                                    const std::vector<ByteRange>& ranges);
// The decode of bytes in memory; `by_parts` as below, `kind` the caller's
// sniff of them, if any.
DecodedAudio decode_mem(const uint8_t* data, size_t n, double offset_s, double duration_s,
                        int threads, int stream, bool by_parts,
                        const InputKind* kind = nullptr);

// `by_parts` false decodes a joined MP3 stream as one (a part of one).
DecodedAudio decode_opened(Fmt& f, const Reopen& reopen, Bytes& bytes, double offset_s,
                           double duration_s, int threads, int stream, bool by_parts = true) {
  int idx = -1;
  Extent ext;
  Codec cc;
  Swr swr;
  prepare_decode(f, stream, threads, bytes, idx, ext, cc, swr);
  if (offset_s > 0 && ext.countable_blocks) {
    // The blocks are counted on this opening, which is then made again, to
    // a second past the window's start.
    const double sr = cc.p->sample_rate;
    TableClock clock = block_clock(f.p, idx, blocks_until(f.p, (offset_s + 1.0) * sr));
    reopen(f);
    prepare_decode(f, stream, threads, bytes, idx, ext, cc, swr);
    take_block_clock(ext, std::move(clock), cc.p, f.p->streams[idx]);
  }
  const uint8_t* whole = nullptr;
  size_t whole_n = 0;
  if (by_parts && !ext.mp3_parts.empty() && bytes.get(whole, whole_n))
    return decode_mp3_parts(whole, ext.mp3_parts, offset_s, duration_s, threads);
  const bool lead = ext.mp3_lead_at != SIZE_MAX;
  if ((lead || !ext.mp3_tags.empty()) && bytes.get(whole, whole_n)) {
    // One copy of the input: the first frame's header byte is set where
    // the ranges taken out before it leave it (none where one took it).
    std::vector<uint8_t> frames = without_ranges(whole, whole_n, ext.mp3_tags);
    if (lead) {
      size_t at = ext.mp3_lead_at;
      for (const ByteRange& r : ext.mp3_tags) {
        if (r.end <= ext.mp3_lead_at) at -= r.end - r.begin;
        else if (r.begin <= ext.mp3_lead_at) at = SIZE_MAX;
        if (r.end > ext.mp3_lead_at) break;
      }
      if (at != SIZE_MAX) frames[at] = ext.mp3_lead_byte;
    }
    return decode_mem(frames.data(), frames.size(), offset_s, duration_s, threads, stream,
                      by_parts);
  }
  const AVStream* st = f.p->streams[idx];
  const int sr = cc.p->sample_rate;
  const int ch = cc.p->ch_layout.nb_channels;
  const double tb = seconds(st->time_base);

  // The frames a negative offset keeps (-1: all of them).
  const int64_t want = duration_s >= 0 ? libav_window(-1.0, duration_s, sr).to : -1;

  DecodedAudio out;
  out.channels = ch;
  out.samplerate = sr;
  int64_t reserve = 0;
  if (want >= 0) reserve = want + sr;
  else if (ext.length >= 0) reserve = ext.length;
  else if (st->duration != AV_NOPTS_VALUE)
    reserve = frames_trunc(tb * static_cast<double>(st->duration) + 1.0, sr);
  reserve = std::min(std::max<int64_t>(reserve, 0), kMaxReserveFrames);
  out.data.reserve(static_cast<size_t>(reserve) * std::max(ch, 0));

  std::vector<float> scratch, conv;
  Pkt pkt;
  Frm frm;
  bool flushed = false;
  PartConvert parts(ext.part_rate(sr), ch);
  Decoding dec{f.p, idx, cc, swr, pkt.p, frm.p, flushed, ext, parts};
  Chunk c;
  auto append = [&](int64_t from, int64_t to) {
    out.data.insert(out.data.end(), scratch.begin() + from * ch, scratch.begin() + to * ch);
  };

  // A raw FLAC stream holds nothing before its first frame, and its frames
  // are placed where they state (lost ones silent) in the window below.
  if (offset_s < 0 && !ext.flac_frames) {
    // A negative offset keeps every decoded sample, also those before the
    // start time; a duration only ends the reading.  The stream's own
    // start and end (Ogg links, an MP4 edit list) still hold.
    const int64_t limit = ext.bound() >= 0 ? ext.bound() : INT64_MAX;
    while (next_chunk(dec, false, true, scratch, conv, c)) {
      int64_t from = c.from, to = c.to;
      const int64_t have = static_cast<int64_t>(out.data.size()) / std::max(ch, 1);
      to = std::min(to, from + std::max<int64_t>(limit - have, 0));
      if (to > from) append(from, to);
      if (want >= 0 && static_cast<int64_t>(out.data.size()) >= want * ch) break;
      if (have + std::max<int64_t>(to - from, 0) >= limit) break;
    }
    out.frames = ch > 0 ? static_cast<int64_t>(out.data.size()) / ch : 0;
    return out;
  }

  // The window [a, b) of the whole decode, in samples: both ends at the
  // sample nearest their time (a raw FLAC stream's negative offset counts
  // from its start).
  const FrameSpan w = libav_window(offset_s < 0 ? 0.0 : offset_s, duration_s, sr);
  const int64_t a = w.from;
  int64_t b = w.to;
  if (ext.bound() >= 0) {
    b = std::min(b, ext.bound());
    if (a >= b) {
      out.data.clear();
      return out;
    }
  }
  const int64_t need = preroll_of(st->codecpar);
  int64_t backoff = need + frames_round(kSeekBackoff, sr);
  int tries = 0;
  int origin_frames = 0;
  FramePlacer pl = placer_for(f.p, idx, sr, ext);
  pl.from_start();
  // A chained file's timestamps start again in every link, and those after a
  // change of layout do not count the converted frames: positions are then
  // counted from the beginning.
  bool may_seek = a > backoff && pl.exact_ticks() && !ext.seeks_by_decoding();
  // Samples decoded since the seek, before the anchor; `held_all` while none
  // was dropped.
  std::vector<float> held;
  bool held_all = true;
  auto drop_held = [&]() {
    held.clear();
    held_all = true;
  };

  // From the beginning, on the input opened again; an input that no longer
  // has this stream's layout (rewritten meanwhile) ends the decode empty.
  bool lost = false;
  auto restart = [&]() {
    av_packet_unref(pkt.p);
    reopen(f);
    prepare_decode(f, stream, threads, bytes, idx, ext, cc, swr);
    dec.f = f.p;
    dec.idx = idx;
    parts.reset();
    st = f.p->streams[idx];
    lost = cc.p->sample_rate != sr || cc.p->ch_layout.nb_channels != ch;
    pl = placer_for(f.p, idx, sr, ext);
    pl.from_start();
    may_seek = false;
    flushed = false;
    out.data.clear();
    drop_held();
  };
  // Seeks `backoff` before the window, or before where the last seek landed
  // when that was already past it (a window at or past the end).
  auto seek_back = [&]() {
    int64_t from = a;
    if (pl.seeking() && pl.landed() != FramePlacer::kNoPts) from = std::min(from, pl.landed());
    if (from > backoff && seek_to(f.p, idx, cc.p, pkt.p, ext, pl.ticks_of(from - backoff))) {
      pl.after_seek();
      parts.reset();
      flushed = false;
      out.data.clear();
      drop_held();
    } else {
      restart();
    }
  };

  // Too late to decode the pre-roll before the window, or nothing to count
  // from before the end: further back, and in the end from the beginning.
  auto retry = [&]() {
    backoff *= 4;
    if (++tries < kSeekTries) seek_back();
    else restart();
  };

  if (may_seek && ext.vorbis_origin != INT64_MIN) {
    pl.set_origin(ext.vorbis_origin);
    may_seek = false;
    seek_back();
  }
  while (!lost) {
    if (!next_chunk(dec, false, !pl.seeking(), scratch, conv, c)) {
      if (pl.seeking() && !pl.anchored()) {
        retry();
        continue;
      }
      break;
    }
    const int64_t from = c.from, to = c.to;
    const int64_t kept = to - from;
    const bool was_anchored = pl.anchored();
    const FramePlacer::Place p =
        kept > 0 ? place_chunk(pl, c, clock_base(st, ext), sr) : FramePlacer::Place{};
    if (!p.known) {
      if (pl.unplaced_broken()) held_all = false;
      if (kept > 0 && held_all && static_cast<int64_t>(held.size()) < kMaxHeldFrames * ch) {
        held.insert(held.end(), scratch.begin() + from * ch, scratch.begin() + to * ch);
      } else if (kept > 0) {
        held.clear();
        held_all = false;
      }
      continue;
    }
    if (!was_anchored) {
      // The decoder must have run its pre-roll before the window, and the
      // window must not start before what is known of it.
      const int64_t from = pl.first_out();
      if (from > a - need || (!held_all && p.pos > a)) {
        retry();
        continue;
      }
      if (held_all) {
        const int64_t lo = std::max(a, from), hi = std::min(b, p.pos);
        if (hi > lo)
          out.data.insert(out.data.end(), held.begin() + (lo - from) * ch,
                          held.begin() + (hi - from) * ch);
      }
      drop_held();
    }
    const int64_t end = p.pos + kept - p.skip;
    int64_t lo = std::max(a, p.pos);
    if (pl.stated()) {
      // A frame lost before this one leaves a hole, silent; a frame stated
      // behind what is held adds only what is new, one stated too far
      // ahead is damage of its own and adds nothing.
      const int64_t have = a + static_cast<int64_t>(out.data.size()) / std::max(ch, 1);
      if (p.pos - have > FramePlacer::kMaxHole) continue;
      const int64_t hole_end = std::min(std::max(p.pos, have), b);
      if (hole_end > have) out.data.resize(out.data.size() + (hole_end - have) * ch, 0.0f);
      lo = std::max(lo, have);
    }
    const int64_t hi = std::min(b, end);
    if (hi > lo) append(from + p.skip + (lo - p.pos), from + p.skip + (hi - p.pos));
    if (end >= b) break;
    if (may_seek && !pl.seeking()) {
      if (pl.has_origin()) {
        may_seek = false;
        if (end < a - backoff) seek_back();
      } else if (++origin_frames >= kOriginFrames) {
        may_seek = false;
      }
    }
  }
  out.frames = ch > 0 ? static_cast<int64_t>(out.data.size()) / ch : 0;
  return out;
}

DecodedAudio decode_mem(const uint8_t* data, size_t n, double offset_s, double duration_s,
                        int threads, int stream, bool by_parts, const InputKind* kind) {
  Bytes bytes(data, n, kind);
  MemIO io(bytes.stream(), bytes.stream_size());
  Fmt f;
  auto open = [&](Fmt& g) {
    if (g.p) avformat_close_input(&g.p);
    io.rewind();
    if (!open_bytes(g, io, bytes)) fail("cannot open memory buffer");
  };
  return explain_failure(bytes, [&] {
    if (!open_bytes(f, io, bytes))
      return empty_decode(empty_or_fail(bytes, stream, "cannot open memory buffer"));
    return decode_opened(f, open, bytes, offset_s, duration_s, threads, stream, by_parts);
  });
}

// The bytes of `data` less the ranges (in order, apart).
std::vector<uint8_t> without_ranges(const uint8_t* data, size_t n,
                                    const std::vector<ByteRange>& ranges) {
  std::vector<uint8_t> out;
  out.reserve(n);
  size_t at = 0;
  for (const ByteRange& r : ranges) {
    out.insert(out.end(), data + at, data + r.begin);
    at = r.end;
  }
  out.insert(out.end(), data + at, data + n);
  return out;
}

// Each part of a joined MP3 stream as FFmpeg decodes it alone: from its own
// first frame, its own gapless tag honoured.
DecodedAudio decode_mp3_parts(const uint8_t* data, const std::vector<Mp3Span>& spans,
                              double offset_s, double duration_s, int threads) {
  JoinedWindow w(offset_s, duration_s);
  for (size_t k = 0; k < spans.size(); ++k) {
    const uint8_t* p = data + spans[k].begin;
    const size_t n = spans[k].end - spans[k].begin;
    if (mp3_free_format(p, n))
      fail("part " + std::to_string(k + 1) +
           " of the joined MP3 stream is free-format, which FFmpeg cannot decode");
    if (!w.add(decode_mem(p, n, 0.0, -1.0, threads, 0, false))) break;
  }
  return w.take();
}

// A reader of a local file; `count` counts its length from the packets
// where the headers only estimate it; `kind` the sniff of the file, where it
// was sniffed already, from `map` where it was mapped already.  Null on any
// failure.
std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream, bool count,
                                          const InputKind* kind,
                                          std::shared_ptr<const FileMap> map);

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
    if (map) map->throw_if_cut();
    return out;
  }

  bool seek(int64_t frame) override {
    if (channels < 1 || frame < 0) return false;
    if (frame >= end()) {
      // At or past the end: nothing more to read, wherever FFmpeg would land.
      drop_decoded();
      skip_to = -1;
      done = true;
      return true;
    }
    backoff = need + frames_round(kSeekBackoff, samplerate);
    if (frame > backoff && (ext.countable_blocks || frame + samplerate > blocks_to))
      count_blocks(frame + 2 * int64_t{samplerate});
    learn_origin();
    if (frame > backoff && placer.exact_ticks() && placer.has_origin() &&
        !ext.seeks_by_decoding()) {
      if (!seek_to(fmt.p, idx, cc.p, pkt.p, ext, placer.ticks_of(frame - backoff))) return false;
      placer.after_seek();
      parts->reset();
    } else {
      if (!restart()) return false;
      placer.from_start();
    }
    drop_decoded();
    flushed = done = false;
    skip_to = frame;
    tries = 0;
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
  // What a seek needs: the input to open again, the positions of decoded
  // frames, the decoder's pre-roll and how far before the target seeks aim.
  std::string path;
  int stream = 0;
  // The mapping of the file every opening of it again reads (null: it
  // cannot be mapped), so that they all read the file this one did.
  std::shared_ptr<const FileMap> map;
  // The file's sniff, taken by every opening of it again where known.
  InputKind kind;
  bool kind_known = false;
  const InputKind* known_kind() const { return kind_known ? &kind : nullptr; }
  FramePlacer placer{1, 1, 1, 0.0};
  int64_t need = 0;
  int64_t backoff = 0;
  int tries = 0;
  bool origin_tried = false;
  // The frames up to which Matroska blocks were counted (count_blocks).
  int64_t blocks_to = INT64_MAX;
  // Samples decoded since the seek, before the anchor; `held_all` while none
  // was dropped.
  std::vector<float> held;
  bool held_all = true;
  // The stream's own trimming.
  Extent ext;
  // Later parts of another layout, converted to the stream's.
  std::unique_ptr<PartConvert> parts;
  // A decoded frame, and the same converted.
  std::vector<float> decoded, converted;

 private:
  // Where the stream ends: its total, when known.
  int64_t end() const { return total >= 0 ? total : INT64_MAX; }

  void drop_decoded() {
    spill.clear();
    spill_pos = 0;
    held.clear();
    held_all = true;
  }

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

  // Swaps in a freshly opened decoder of the same stream, positioned at the
  // beginning; false (and nothing changes) when the input cannot be opened
  // again as it was.
  bool restart() {
    std::unique_ptr<NativeReader> fresh = open_reader(path, stream, false, known_kind(), map);
    auto* r = static_cast<LibavReader*>(fresh.get());
    if (!r || r->channels != channels || r->samplerate != samplerate) return false;
    fmt.swap(r->fmt);
    std::swap(cc.p, r->cc.p);
    std::swap(swr.p, r->swr.p);
    av_packet_unref(pkt.p);
    idx = r->idx;
    cc.p->pkt_timebase = clock_base(fmt.p->streams[idx], ext);
    flushed = false;
    ext.trim.restart();
    ext.ogg_clock.reset();
    ext.vorbis_skip_to = INT64_MIN;
    parts->reset();
    return true;
  }

  // The places of the blocks up to frame `to`, counted on a second opening
  // of the input (this reader's own may be anywhere); again where a seek
  // goes further.
  void count_blocks(int64_t to) {
    if (!ext.countable_blocks && !ext.table_clock.active()) return;
    ext.countable_blocks = false;
    blocks_to = INT64_MAX;  // (unless counted below)
    Bytes bytes(path, known_kind(), map);
    Fmt g;
    if (!open_path(g, path, bytes) || !probe_streams(g.p)) return;
    const int i = resolve_audio_stream(g.p, stream, nullptr);
    if (i < 0) return;
    to = blocks_until(g.p, static_cast<double>(to));
    take_block_clock(ext, block_clock(g.p, i, to), cc.p, fmt.p->streams[idx]);
    if (!ext.table_clock.active()) return;
    blocks_to = to;
    // Placed in the clock's time base from now on.
    placer = placer_for(fmt.p, idx, samplerate, ext);
    // An origin learned from the blocks' own times does not hold for
    // their counted places.
    placer.forget_origin();
    origin_tried = false;
  }

  // How timestamps map to positions, from the first frames of a second
  // decode from the beginning (this reader's own decode may be anywhere).
  void learn_origin() {
    if (origin_tried || placer.has_origin() || !placer.exact_ticks()) return;
    origin_tried = true;
    if (ext.vorbis_origin != INT64_MIN) {
      placer.set_origin(ext.vorbis_origin);
      return;
    }
    std::unique_ptr<NativeReader> probe = open_reader(path, stream, false, known_kind(), map);
    auto* r = static_cast<LibavReader*>(probe.get());
    if (!r) return;
    // Timed as this reader's blocks are.
    if (ext.table_clock.active()) {
      r->ext.table_clock = ext.table_clock;
      r->cc.p->pkt_timebase = clock_base(r->fmt.p->streams[r->idx], r->ext);
      r->placer = placer_for(r->fmt.p, r->idx, r->samplerate, r->ext);
      r->placer.from_start();
    }
    for (int i = 0; i < kOriginFrames && !r->done && !r->placer.has_origin(); ++i) r->fill();
    if (r->placer.has_origin()) placer.set_origin(r->placer.origin());
  }

  // Too late to decode the pre-roll before the target, or nothing to count
  // from before the end: further back, and in the end from the beginning.
  void retry() {
    backoff *= 4;
    int64_t from = skip_to;
    if (placer.landed() != FramePlacer::kNoPts) from = std::min(from, placer.landed());
    held.clear();
    held_all = true;
    if (++tries < kSeekTries && from > backoff &&
        seek_to(fmt.p, idx, cc.p, pkt.p, ext, placer.ticks_of(from - backoff))) {
      placer.after_seek();
      parts->reset();
      flushed = false;
    } else if (restart()) {
      placer.from_start();
    } else {
      done = true;
    }
  }

  void fill() {
    Decoding d{fmt.p, idx, cc, swr, pkt.p, frm.p, flushed, ext, *parts};
    Chunk c;
    std::vector<float>& conv = decoded;
    // Where frames state their places, an error loses only its own frame.
    if (!next_chunk(d, !placer.stated(), !placer.seeking(), conv, converted, c)) {
      if (skip_to >= 0 && placer.seeking() && !placer.anchored()) retry();
      else done = true;  // end of stream, or a decoding error ends it quietly
      return;
    }
    const int64_t from = c.from, to = c.to;
    const int64_t kept = to - from;
    const bool was_anchored = placer.anchored();
    const FramePlacer::Place p =
        kept > 0 ? place_chunk(placer, c, clock_base(fmt.p->streams[idx], ext), samplerate)
                 : FramePlacer::Place{};
    if (kept <= 0) return;
    int64_t due = cur_pos;  // where the next sample to hand out belongs
    if (p.known) cur_pos = p.pos + kept - p.skip;
    // Samples of the frame before the stream's start time are not in it.
    int64_t drop = p.known ? p.skip : 0;
    if (skip_to >= 0) {
      if (!p.known) {
        if (placer.unplaced_broken()) held_all = false;
        if (held_all && static_cast<int64_t>(held.size()) < kMaxHeldFrames * channels) {
          held.insert(held.end(), conv.begin() + from * channels, conv.begin() + to * channels);
        } else {
          held.clear();
          held_all = false;
        }
        return;
      }
      if (!was_anchored) {
        // The decoder must have run its pre-roll before the target, and the
        // target must not lie before what is known.
        const int64_t first = placer.first_out();
        if (first > skip_to - need || (!held_all && p.pos > skip_to)) {
          retry();
          return;
        }
        const int64_t d = std::max<int64_t>(skip_to - first, 0);
        const int64_t n_held = static_cast<int64_t>(held.size()) / channels;
        if (held_all && d < n_held) {
          const int64_t stop = std::clamp<int64_t>(end() - first, d, n_held);
          spill.insert(spill.end(), held.begin() + d * channels, held.begin() + stop * channels);
          skip_to = -1;
        }
        held.clear();
        held_all = true;
        due = p.pos;  // the held frames run up to this one
      }
    }
    if (placer.stated() && p.known) {
      // A frame lost before this one leaves a hole, silent; a frame stated
      // behind what was handed out adds only what is new, one stated too
      // far ahead is damage of its own and adds nothing.
      if (skip_to >= 0) due = skip_to;
      if (p.pos - due > FramePlacer::kMaxHole) {
        cur_pos = due;
        return;
      }
      cur_pos = std::max(cur_pos, due);
      const int64_t hole = std::min(p.pos, end()) - due;
      if (hole > 0) {
        spill.insert(spill.end(), static_cast<size_t>(hole) * channels, 0.0f);
        skip_to = -1;
      }
      if (skip_to < 0) drop = std::max(drop, p.skip + due - p.pos);
      if (drop >= kept) return;
    }
    if (skip_to >= 0) {
      drop = p.skip + std::max<int64_t>(skip_to - p.pos, 0);
      if (drop >= kept) return;
      skip_to = -1;
    }
    int64_t stop = kept;
    if (total >= 0 && total - p.pos < kept - p.skip) {
      stop = std::clamp<int64_t>(p.skip + (total - p.pos), drop, kept);
      done = true;  // the stream ends inside this frame
    }
    spill.insert(spill.end(), conv.begin() + (from + drop) * channels,
                 conv.begin() + (from + stop) * channels);
  }
};

std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream, bool count,
                                          const InputKind* kind,
                                          std::shared_ptr<const FileMap> map) {
  auto r = std::make_unique<LibavReader>();
  if (!r->pkt.p || !r->frm.p) return nullptr;
  Bytes bytes(path, kind, std::move(map));
  if (!open_path(r->fmt, path, bytes)) {
    EmptyStream e;
    if (empty_input(bytes, stream, &e)) return std::make_unique<EmptyReader>(e);
    return nullptr;
  }
  if (!probe_streams(r->fmt.p)) return nullptr;
  r->idx = resolve_audio_stream(r->fmt.p, stream, nullptr);
  if (r->idx < 0) return nullptr;
  settle_pcm_blocks(r->fmt.p, r->idx);
  take_flac_frames_layout(r->fmt.p, r->idx, bytes);
  r->ext = extent_of(r->fmt.p, r->idx, bytes);
  std::string why;
  if (!setup_decoder(r->fmt.p, r->idx, 1, true, r->ext.trim.active(), r->cc, r->swr, &why))
    return nullptr;
  const AVStream* st = r->fmt.p->streams[r->idx];
  r->channels = r->cc.p->ch_layout.nb_channels;
  r->samplerate = r->cc.p->sample_rate;
  if (r->channels < 1 || r->samplerate < 1) return nullptr;
  r->parts = std::make_unique<PartConvert>(r->ext.part_rate(r->samplerate), r->channels);
  r->total = r->ext.length;
  // Uncounted, the cap is where reading stops at the latest.
  if (!count && r->total < 0) r->total = r->ext.cap;
  if (count && r->total < 0) {
    // Counting reads the input through: on an input of its own.
    Fmt g;
    if (open_path(g, path, bytes)) {
      const int gi = probe_streams(g.p) ? resolve_audio_stream(g.p, stream, nullptr) : -1;
      if (gi >= 0) r->total = stream_frames(g.p, gi, r->ext, bytes);
    }
  }
  r->st0 = start_time(st);
  r->path = path;
  r->stream = stream;
  r->map = bytes.map();
  r->kind_known = bytes.route_known();
  if (r->kind_known) r->kind = bytes.kind();
  r->placer = placer_for(r->fmt.p, r->idx, r->samplerate, r->ext);
  r->placer.from_start();
  r->need = preroll_of(st->codecpar);
  bytes.check_whole();
  return r;
}

// An audio stream among others whose parameters the container's header does
// not state: a container that announces its streams before their packets
// (an MPEG transport stream's program table), where a recording's video
// fills the first kilobytes and a second language's first packets come
// later still, past a probe of 4096 bytes.
bool audio_stream_unprobed(const AVFormatContext* c) {
  if (c->nb_streams < 2) return false;
  for (unsigned i = 0; i < c->nb_streams; ++i) {
    const AVCodecParameters* par = c->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO &&
        (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0))
      return true;
  }
  return false;
}

// FFmpeg's own probe size (5 MB), for such streams.
constexpr int64_t kFullProbeBytes = 5000000;

}  // namespace

namespace {

// A caller's mapping, which outlives the call that reads it, without
// ownership; null where there is none.
std::shared_ptr<const FileMap> borrowed(const FileMap* map) {
  if (!map || !map->data) return nullptr;
  return std::shared_ptr<const FileMap>(std::shared_ptr<const FileMap>(), map);
}

// The first stream of an MP4 file whose headers agree with each other
// (mp4_plain_info), read without FFmpeg's index of every sample.
bool plain_mp4(Bytes& bytes, int stream, AudioInfo& out) {
  const uint8_t* d = nullptr;
  size_t n = 0;
  if (stream > 0 || (bytes.route_known() && bytes.kind().sniffed.format != Format::Mp4))
    return false;
  return bytes.get(d, n) && bytes.kind().sniffed.format == Format::Mp4 && !bytes.part() &&
         mp4_plain_info(d, n, &out);
}

}  // namespace

bool probe_streams(AVFormatContext* c) {
  c->probesize = 4096;
  c->max_analyze_duration = 0;
  // Streams the container names without their parameters are probed as far
  // as FFmpeg goes by default (it stops once every stream has them), and a
  // video stream's frame rate is not waited for.
  if (audio_stream_unprobed(c)) {
    c->probesize = kFullProbeBytes;
    c->fps_probe_size = 0;
  }
  if (avformat_find_stream_info(c, nullptr) < 0) return false;
  // The raw ADTS demuxer looks for the next frame after bytes that are none
  // (junk, a damaged stretch) only up to the probe size from the start of
  // the input: past it, it would end the stream there.
  if (is_demuxer(c, "aac")) c->probesize = INT64_MAX;
  return true;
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

// A file of Ogg pages whose first link holds one Vorbis or Opus stream:
// its info from the pages (ogg_info_from_pages).
bool ogg_info_of(Bytes& bytes, int stream, AudioInfo& info) {
  const uint8_t* d = nullptr;
  size_t n = 0;
  return stream == 0 && bytes.get(d, n) && bytes.kind().sniffed.format == Format::Ogg &&
         !bytes.part() && ogg_info_from_pages(d, n, info);
}

AudioInfo info_libav(const std::string& path, int stream, const InputKind* kind,
                     const FileMap* map) {
  clear_ffmpeg_log();
  Fmt f;
  Bytes bytes(path, kind, borrowed(map));
  return explain_failure(bytes, [&] {
    AudioInfo quick;
    if (plain_mp4(bytes, stream, quick) || ogg_info_of(bytes, stream, quick)) {
      bytes.check_whole();
      return quick;
    }
    if (!open_path(f, path, bytes))
      return empty_info(empty_or_fail(bytes, stream, "cannot open " + path));
    const AudioInfo i = info_opened(f, stream, bytes);
    bytes.check_whole();
    return i;
  });
}

AudioInfo info_libav_mem(const uint8_t* data, size_t n, int stream, const InputKind* kind) {
  clear_ffmpeg_log();
  Bytes bytes(data, n, kind);
  MemIO io(bytes.stream(), bytes.stream_size());
  Fmt f;
  return explain_failure(bytes, [&] {
    AudioInfo quick;
    if (plain_mp4(bytes, stream, quick) || ogg_info_of(bytes, stream, quick)) return quick;
    if (!open_bytes(f, io, bytes))
      return empty_info(empty_or_fail(bytes, stream, "cannot open memory buffer"));
    return info_opened(f, stream, bytes);
  });
}

DecodedAudio decode_libav(const std::string& path, double offset_s, double duration_s,
                          int threads, int stream, const InputKind* kind, const FileMap* map) {
  clear_ffmpeg_log();
  Fmt f;
  Bytes bytes(path, kind, borrowed(map));
  auto open = [&](Fmt& g) {
    if (g.p) avformat_close_input(&g.p);
    if (!open_path(g, path, bytes)) fail("cannot open " + path);
  };
  return explain_failure(bytes, [&] {
    if (!open_path(f, path, bytes))
      return empty_decode(empty_or_fail(bytes, stream, "cannot open " + path));
    DecodedAudio a = decode_opened(f, open, bytes, offset_s, duration_s, threads, stream);
    bytes.check_whole();
    return a;
  });
}

DecodedAudio decode_libav_mem(const uint8_t* data, size_t n, double offset_s,
                              double duration_s, int threads, int stream,
                              const InputKind* kind) {
  clear_ffmpeg_log();
  return decode_mem(data, n, offset_s, duration_s, threads, stream, true, kind);
}

std::unique_ptr<NativeReader> make_libav_reader(const std::string& path, int stream,
                                                const InputKind* kind,
                                                std::shared_ptr<const FileMap> map) {
  return open_reader(path, stream, true, kind, std::move(map));
}

}  // namespace orvane::audio
