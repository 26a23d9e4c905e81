#include "audio/encode/libav_encoder.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libswresample/swresample.h>
}

#include "audio/av_common.h"
#include "audio/encode/decoded_samples.h"
#include "audio/encode/mem_output.h"
#include "audio/encode/subtype_codec.h"
#include "audio/encode/temp_file.h"
#include "audio/error.h"
#include "audio/path_check.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav-write", msg); }

// Output format context and where its bytes go: a temporary file renamed
// over the target on success, or a seekable memory buffer.
struct OutFmt {
  AVFormatContext* p = nullptr;
  MemOutput mem;
  TempFile file;
  // Closes the file I/O (true when everything reached the file).
  bool close_file() {
    if (!p || !p->pb || mem.pb()) return true;
    return avio_closep(&p->pb) == 0;
  }
  ~OutFmt() {
    if (p) {
      if (mem.pb()) p->pb = nullptr;  // freed by MemOutput
      else if (p->pb) avio_closep(&p->pb);
      avformat_free_context(p);
    }
    // An output that was not committed is removed here.
  }
};

// Where the sample rate is not in the encoder's list the user is told how to
// resample; an encoder without a list takes any rate.
void check_rate_supported(const AVCodec* codec, int samplerate) {
  const int* rates = codec->supported_samplerates;
  if (!rates) return;
  std::string list;
  int first = 0;
  for (const int* r = rates; *r != 0; ++r) {
    if (*r == samplerate) return;
    if (!list.empty()) list += ", ";
    list += std::to_string(*r);
    if (!first) first = *r;
  }
  const int suggest = first ? first : 48000;
  const std::string sr = std::to_string(samplerate);
  fail(std::string(codec->name) + " does not support " + sr + " Hz (supported: " + list +
       "); resample first, e.g. orvane.audio.resample(y, " + sr + ", " +
       std::to_string(suggest) + ")");
}

// The layout the encoder is told: FFmpeg's default for the channel count,
// except for the codecs that number channels their own way.  Opus and
// Vorbis place up to eight channels by their own layouts (five are FL FR FC
// BL BR, not the default's side pair): given the default, Opus refused
// three and four channels, and Vorbis wrote three and four under a layout
// the file does not have.  The samples keep their positions either way.
void pick_layout(AVCodecID codec, int channels, AVChannelLayout* out) {
  static const uint64_t kVorbisOrder[] = {
      AV_CH_LAYOUT_MONO,         AV_CH_LAYOUT_STEREO,       AV_CH_LAYOUT_SURROUND,
      AV_CH_LAYOUT_QUAD,         AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK,
      AV_CH_LAYOUT_6POINT1,      AV_CH_LAYOUT_7POINT1};
  const bool own = codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_VORBIS;
  if (own && channels >= 1 && channels <= 8)
    av_channel_layout_from_mask(out, kVorbisOrder[channels - 1]);
  else
    av_channel_layout_default(out, channels);
}

// The most bytes FFmpeg's Creative Voice demuxer hands on as one packet.
constexpr int kVocPiece = 2048;

// The most channels the writer gives the encoder: what the converter in
// front of it holds, and fewer where files of more cannot be read back:
// FFmpeg's WavPack decoder refuses every file its encoder writes with more
// than eight channels (it finds no channel mask for them, or one of fewer
// channels), and its TTA decoder every file of more than sixteen.
int most_channels(AVCodecID codec) {
  if (codec == AV_CODEC_ID_WAVPACK) return 8;
  if (codec == AV_CODEC_ID_TTA) return 16;
  return kConverterChannels;
}

// Counts under most_channels that the decoder still cannot read back:
// FFmpeg's TTA decoder refuses every five-channel file (its layout for
// five holds another number of channels), the CLI's included.
bool unreadable_count(AVCodecID codec, int channels) {
  return codec == AV_CODEC_ID_TTA && channels == 5;
}

// The encoder's context for `channels` channels as the writer sets it up.
void configure(AVCodecContext* cc, const AVCodec* codec, AVSampleFormat fmt, int channels,
               int samplerate, int64_t bitrate, int compression_level, bool global_header) {
  cc->sample_rate = samplerate;
  cc->sample_fmt = fmt;
  pick_layout(codec->id, channels, &cc->ch_layout);
  cc->time_base = AVRational{1, samplerate};
  const bool mp3 = codec->id == AV_CODEC_ID_MP3;
  auto vbr = [&] {
    cc->flags |= AV_CODEC_FLAG_QSCALE;
    cc->global_quality = 4 * FF_QP2LAMBDA;
  };
  if (bitrate > 0) {
    cc->bit_rate = bitrate;
    if (compression_level >= 0) cc->compression_level = compression_level;
    else if (mp3) cc->compression_level = 5;
  } else if (compression_level >= 0) {
    cc->compression_level = compression_level;
    if (mp3) vbr();
  } else if (mp3) {
    vbr();
    cc->compression_level = 5;
  }
  if (global_header) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// Opens the encoder.  Opus with more than two channels: the standard
// surround mapping (Vorbis order), up to eight; the encoder's own default had
// turned channels around (the last three of five were read back as 4, 5, 3
// by every decoder).  More than eight have no surround order and take the
// mapping of independent channels.
bool open_encoder(AVCodecContext* cc, const AVCodec* codec, int channels) {
  AVDictionary* opts = nullptr;
  if (codec->id == AV_CODEC_ID_OPUS && channels > 2)
    av_dict_set(&opts, "mapping_family", channels > 8 ? "255" : "1", 0);
  const int opened = avcodec_open2(cc, codec, &opts);
  av_dict_free(&opts);
  return opened >= 0;
}

// "1 to 8", "1, 2", "1 to 8, 16".
std::string count_ranges(const std::vector<int>& counts) {
  std::string out;
  for (size_t i = 0; i < counts.size();) {
    size_t j = i;
    while (j + 1 < counts.size() && counts[j + 1] == counts[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(counts[i]);
    if (j >= i + 2) out += " to " + std::to_string(counts[j]);
    else if (j == i + 1) out += ", " + std::to_string(counts[j]);
    i = j + 1;
  }
  return out;
}

// The channel counts this writer can write with the encoder: those of the
// layouts it lists, or else those it opens with, up to most_channels.
std::vector<int> writable_counts(const AVCodec* codec, AVSampleFormat fmt, int samplerate,
                                 int64_t bitrate, int compression_level, bool global_header) {
  const int most = most_channels(codec->id);
  std::vector<int> counts;
  for (int c = 1; c <= most; ++c) {
    if (unreadable_count(codec->id, c)) continue;
    bool ok = false;
    if (codec->ch_layouts) {
      for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0 && !ok; ++l)
        ok = l->nb_channels == c;
    } else {
      Codec probe;
      probe.p = avcodec_alloc_context3(codec);
      if (!probe.p) throw std::bad_alloc();
      probe.p->log_level_offset = AV_LOG_DEBUG;  // its refusals are expected, not errors
      configure(probe.p, codec, fmt, c, samplerate, bitrate, compression_level, global_header);
      ok = open_encoder(probe.p, codec, c);
    }
    if (ok) counts.push_back(c);
  }
  return counts;
}

// A channel count the encoder does not take is refused with the counts it
// does (it had been refused only as "cannot open encoder", or had crashed);
// where it takes none here the failure is not the channels'.
void refuse_channels(const AVCodec* codec, AVSampleFormat fmt, int channels, int samplerate,
                     int64_t bitrate, int compression_level, bool global_header) {
  const std::vector<int> counts =
      writable_counts(codec, fmt, samplerate, bitrate, compression_level, global_header);
  if (counts.empty() || std::binary_search(counts.begin(), counts.end(), channels))
    fail("cannot open encoder");
  // The largest count below the one asked for, "or fewer" where every
  // count down to 1 is written too (the counts are distinct, in order).
  const size_t k = static_cast<size_t>(
      std::lower_bound(counts.begin(), counts.end(), channels) - counts.begin());
  const int down = k > 0 ? counts[k - 1] : counts.front();
  const bool or_fewer = k > 0 && counts[k - 1] == static_cast<int>(k);
  fail(std::string(codec->name) + " does not support " + std::to_string(channels) +
       " channels (supported: " + count_ranges(counts) + "); mix down to " +
       std::to_string(down) + (or_fewer ? " channels or fewer first" : " channels first"));
}

// Whether the writer takes `channels` for the encoder without opening it:
// the layouts it lists and the limits above.
bool listed_channels(const AVCodec* codec, int channels) {
  if (channels > most_channels(codec->id) || unreadable_count(codec->id, channels)) return false;
  if (!codec->ch_layouts) return true;
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0; ++l)
    if (l->nb_channels == channels) return true;
  return false;
}

class LibavWriter final : public NativeWriter {
 public:
  LibavWriter(const std::string& target, bool mem, int channels, int samplerate,
              int64_t bitrate, int compression_level, const std::string& subtype);
  ~LibavWriter() override;
  void write(const float* interleaved, int64_t frames) override;
  void finish() override;
  std::vector<uint8_t> take_bytes() override;
  void abandon() override;

 private:
  void encode_block(const float* interleaved, int n);
  void send(const AVFrame* f);
  void mux(AVPacket* p);
  void mux_last(AVPacket* p);
  void write_packet(AVPacket* p);
  int64_t state_w64_data_size();
  void write_header(bool empty);
  void encode_silence();
  void encode_silent_block();
  // Gives the output up after a failed write or finish: the temporary file
  // is removed, nothing is kept to encode later, and every later write or
  // finish fails with gave_up().
  void give_up();
  [[noreturn]] void gave_up() const;

  OutFmt oc_;
  Codec cc_;
  Swr swr_;
  Frm frame_;
  Pkt pkt_;
  // Where the muxer takes the end padding from the last packet (see
  // mux_last), the flush's last packet is held back until the encoder has
  // no more, and the samples the packets decode to are counted.
  enum class EndPad { none, stream, block };
  EndPad end_pad_ = EndPad::none;
  Pkt held_;
  bool holding_ = false;
  DecodedSamples decoded_;
  int64_t w64_size_at_ = -1;  // where a Wave64 file states its data size
  // The QuickTime family writes its header with the first packet (see
  // write_header).
  bool header_pending_ = false;
  int64_t muxed_ = 0;  // packets written
  bool wma_ = false, primed_ = false;
  int samplerate_ = 0;
  AVStream* st_ = nullptr;
  int ch_ = 0;
  bool mem_ = false;
  std::string target_;
  std::vector<uint8_t> bytes_;
  int block_ = 0;
  int64_t pts_ = 0;
  std::vector<float> fifo_;
  bool finished_ = false;
  bool failed_ = false;
};

LibavWriter::LibavWriter(const std::string& target, bool mem, int channels, int samplerate,
                         int64_t bitrate, int compression_level, const std::string& subtype)
    : samplerate_(samplerate), ch_(channels), mem_(mem), target_(target) {
  if (!frame_.p || !pkt_.p || !held_.p) throw std::bad_alloc();
  if (channels < 1 || samplerate < 1) fail("bad parameters");
  if (mem) {
    // A muxer name, or failing that a file extension ("m4a" is written by
    // the muxer named "ipod").
    const AVOutputFormat* of = av_guess_format(target.c_str(), nullptr, nullptr);
    if (!of && !target.empty() && target.find_first_of("./\\") == std::string::npos)
      of = av_guess_format(nullptr, ("x." + target).c_str(), nullptr);
    if (of) avformat_alloc_output_context2(&oc_.p, of, nullptr, nullptr);
  } else {
    check_path(target);
    avformat_alloc_output_context2(&oc_.p, nullptr, nullptr, target.c_str());
  }
  if (!oc_.p) fail("cannot infer output format from '" + target + "'");
  AVFormatContext* oc = oc_.p;
  // Muxers that open their own files (segmenters, image sequences, tee)
  // would write outside the one local file this writer owns.
  if (!mem && (oc->oformat->flags & AVFMT_NOFILE))
    fail("cannot infer output format from '" + target + "'");
  const AVCodec* deflt = avcodec_find_encoder(oc->oformat->audio_codec);
  if (!deflt) fail("no encoder for this container");
  const EncoderChoice enc = encoder_for_subtype(oc->oformat, deflt, subtype);
  const AVCodec* codec = enc.codec;
  check_rate_supported(codec, samplerate);
  const bool global_header = oc->oformat->flags & AVFMT_GLOBALHEADER;
  const AVSampleFormat fmt = enc.fmt;
  if (!listed_channels(codec, channels))
    refuse_channels(codec, fmt, channels, samplerate, bitrate, compression_level, global_header);
  st_ = avformat_new_stream(oc, nullptr);
  if (!st_) fail("cannot create stream");
  cc_.p = avcodec_alloc_context3(codec);
  if (!cc_.p) fail("alloc codec ctx");
  AVCodecContext* cc = cc_.p;
  configure(cc, codec, fmt, channels, samplerate, bitrate, compression_level, global_header);
  if (enc.raw_bits > 0) cc->bits_per_raw_sample = enc.raw_bits;
  if (!open_encoder(cc, codec, channels))
    refuse_channels(codec, fmt, channels, samplerate, bitrate, compression_level, global_header);
  // The MP3 muxer's gapless tag takes the padding of the whole stream from
  // the last packet, where the encoder spreads it over the last two.
  // Matroska states a block's padding where the encoder gives it, which
  // the Vorbis encoder does not.
  const char* muxer = oc->oformat->name;
  if (std::strcmp(muxer, "mp3") == 0) end_pad_ = EndPad::stream;
  else if (codec->id == AV_CODEC_ID_VORBIS && (std::strcmp(muxer, "matroska") == 0 ||
                                               std::strcmp(muxer, "webm") == 0))
    end_pad_ = EndPad::block;
  if (end_pad_ != EndPad::none && !decoded_.start(cc)) end_pad_ = EndPad::none;
  if (avcodec_parameters_from_context(st_->codecpar, cc) < 0) fail("params from ctx");
  st_->time_base = AVRational{1, samplerate};

  if (swr_alloc_set_opts2(&swr_.p, &cc->ch_layout, fmt, samplerate, &cc->ch_layout,
                          AV_SAMPLE_FMT_FLT, samplerate, 0, nullptr) < 0 ||
      swr_init(swr_.p) < 0)
    fail("resampler init");

  if (mem) {
    AVIOContext* pb = oc_.mem.open();
    if (!pb) fail("cannot open memory buffer");
    oc->pb = pb;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else {
    if (!oc_.file.create(target))
      fail("cannot open " + target + " for writing" +
           (oc_.file.reason().empty() ? "" : ": " + oc_.file.reason()));
    // Only the local file protocol: the path never selects a network or
    // device protocol.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + oc_.file.path();
    const int r = avio_open2(&oc->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) fail("cannot open " + target + " for writing");
    // The descriptor of the created file is not needed; avio opened its own.
    ::close(oc_.file.release_fd());
  }
  const char* name = oc->oformat->name;
  if (std::strcmp(name, "mov") == 0 || std::strcmp(name, "mp4") == 0 ||
      std::strcmp(name, "ipod") == 0)
    header_pending_ = true;
  else
    write_header(false);

  block_ = cc->frame_size > 0 ? cc->frame_size : 4096;
  // Creative Voice writes each packet as a block of its own, which FFmpeg's
  // demuxer hands on in pieces of at most 2048 bytes, and its PCM decoder
  // drops what of a piece is not a whole frame (three channels lost five
  // frames in 4800, nine lost 33).  Blocks of whole frames within 2048 bytes
  // read back whole.
  const int frame_bytes = channels * av_get_bytes_per_sample(fmt);
  if (std::strcmp(oc->oformat->name, "voc") == 0 && frame_bytes > 0)
    block_ = std::max(1, kVocPiece / frame_bytes);
  AVFrame* fr = frame_.p;
  fr->sample_rate = samplerate;
  fr->format = fmt;
  if (av_channel_layout_copy(&fr->ch_layout, &cc->ch_layout) < 0) fail("alloc frame buffer");
  fr->nb_samples = block_;
  if (av_frame_get_buffer(fr, 0) < 0) fail("alloc frame buffer");
  // A WMA decoder gives nothing for the first frame, which only primes its
  // overlap, and completes a frame only with the next one; FFmpeg's encoder
  // puts the first samples in the first frame and sends no frame after the
  // last (every save lost its first 2048 frames at 48 kHz, a shorter one
  // everything, and the last frame came back faded).  A frame of silence
  // goes first (with the first samples, so that an empty stream stays
  // empty) and one last.
  wma_ = codec->id == AV_CODEC_ID_WMAV1 || codec->id == AV_CODEC_ID_WMAV2;
}

void LibavWriter::encode_silent_block() {
  std::vector<float> silence(static_cast<size_t>(block_) * ch_, 0.0f);
  encode_block(silence.data(), block_);
}

LibavWriter::~LibavWriter() {
  try {
    finish();
  } catch (...) {
  }
}

void LibavWriter::send(const AVFrame* f) {
  if (avcodec_send_frame(cc_.p, f) < 0) fail("encode: send failed");
  for (;;) {
    const int r = avcodec_receive_packet(cc_.p, pkt_.p);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) fail("encode: receive failed");
    av_packet_rescale_ts(pkt_.p, cc_.p->time_base, st_->time_base);
    pkt_.p->stream_index = st_->index;
    if (f || end_pad_ == EndPad::none) {
      mux(pkt_.p);
      continue;
    }
    if (holding_) mux(held_.p);
    av_packet_move_ref(held_.p, pkt_.p);
    holding_ = true;
  }
  if (!f && holding_) {
    holding_ = false;
    mux_last(held_.p);
  }
}

void LibavWriter::mux(AVPacket* p) {
  if (end_pad_ != EndPad::none) decoded_.add(p);
  write_packet(p);
}

// The QuickTime family leaves a track without samples out of the file
// (nothing could then read its rate or channels); an empty stream is
// written as a movie of fragments with none, whose track is described in
// full.  That is only known at the end, so the header waits for the first
// packet.
void LibavWriter::write_header(bool empty) {
  header_pending_ = false;
  AVFormatContext* oc = oc_.p;
  // The QuickTime family states the edit list (the encoder's delay and the
  // length) in the movie's time scale, 1000 by default: in milliseconds a
  // length is off by up to a millisecond's samples.  In samples it is exact.
  // Muxers without the option leave it unused.
  AVDictionary* mux_opts = nullptr;
  av_dict_set_int(&mux_opts, "movie_timescale", samplerate_, 0);
  if (empty) av_dict_set(&mux_opts, "movflags", "empty_moov", 0);
  const int header = avformat_write_header(oc, &mux_opts);
  av_dict_free(&mux_opts);
  if (header < 0) fail("cannot write header");
  // The samples start right after the data chunk's header, whose last 8
  // bytes are its size.
  if (std::strcmp(oc->oformat->name, "w64") == 0 &&
      av_get_bits_per_sample(cc_.p->codec_id) > 0)
    w64_size_at_ = avio_tell(oc->pb) - 8;
}

void LibavWriter::write_packet(AVPacket* p) {
  if (header_pending_) write_header(false);
  ++muxed_;
  const int w = av_interleaved_write_frame(oc_.p, p);
  av_packet_unref(p);
  if (w < 0) fail("mux: write failed");
}

// States on the last packet the samples past the end: what every packet
// decodes to, less the encoder's delay and the samples given.  MP3 had
// read back 1153 frames as 1199 and one as 47, Matroska Vorbis one frame
// as 576 (the rest of its last block).  A block's padding lies within it.
void LibavWriter::mux_last(AVPacket* p) {
  const int64_t own = decoded_.add(p);
  const int64_t pad = decoded_.total() - cc_.p->initial_padding - pts_;
  const int64_t most = end_pad_ == EndPad::block ? own : int64_t{UINT32_MAX};
  if (pad >= 0 && pad <= most) {
    size_t size = 0;
    uint8_t* sd = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (!sd || size < 10) {
      sd = av_packet_new_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, 10);
      if (!sd) throw std::bad_alloc();
      std::memset(sd, 0, 10);
    }
    AV_WL32(sd + 4, static_cast<uint32_t>(pad));
  }
  write_packet(p);
}

// FFmpeg's Wave64 muxer counts the zeros that align the end of the data
// chunk as samples (one stereo 16-bit frame read back as two), and readers
// that read a last data chunk to the end of the file (libsndfile) read them
// whatever the size says.  The chunk states its header and the sample bytes
// alone, and the file ends with them, its size stated at the top.  Returns
// the file's length.
int64_t LibavWriter::state_w64_data_size() {
  AVIOContext* pb = oc_.p->pb;
  const int64_t bytes = pts_ * ch_ * (av_get_bits_per_sample(cc_.p->codec_id) / 8);
  const int64_t end = w64_size_at_ + 8 + bytes;
  if (avio_seek(pb, w64_size_at_, SEEK_SET) < 0) fail("cannot write trailer");
  avio_wl64(pb, static_cast<uint64_t>(24 + bytes));
  avio_seek(pb, 16, SEEK_SET);  // the RIFF chunk's size: the whole file
  avio_wl64(pb, static_cast<uint64_t>(end));
  avio_flush(pb);
  if (pb->error < 0) fail("cannot write trailer");
  return end;
}

// An MP3 file of no samples is what the reference encoder writes for one:
// a frame of silence that the gapless tag drops whole (its delay and end
// padding cover it).  The bare tag frame alone is read by no decoder.
void LibavWriter::encode_silence() {
  std::vector<float> zero(static_cast<size_t>(ch_), 0.0f);
  encode_block(zero.data(), 1);
  pts_ = 0;  // counted as padding at the end
}

void LibavWriter::encode_block(const float* interleaved, int n) {
  if (wma_ && !primed_) {
    primed_ = true;
    encode_silent_block();
  }
  AVFrame* fr = frame_.p;
  if (av_frame_make_writable(fr) < 0) fail("frame not writable");
  fr->nb_samples = n;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(interleaved);
  // A planar frame of more than eight channels keeps its planes in
  // extended_data only (data holds the first eight).
  const int got = swr_convert(swr_.p, fr->extended_data, n, &in, n);
  if (got < 0) fail("sample conversion failed");
  fr->nb_samples = got;
  fr->pts = pts_;
  pts_ += got;
  send(fr);
}

void LibavWriter::give_up() {
  failed_ = finished_ = true;
  oc_.close_file();
  oc_.file.discard();
  std::vector<float>().swap(fifo_);
  bytes_.clear();
}

void LibavWriter::gave_up() const {
  fail(mem_ ? std::string("an earlier write failed; nothing was written")
            : "an earlier write failed; " + target_ + " was not written");
}

void LibavWriter::write(const float* in, int64_t frames) {
  if (failed_) gave_up();
  if (finished_) fail("write after close");
  if (frames <= 0) return;
  const size_t add = static_cast<size_t>(frames) * static_cast<size_t>(ch_);
  const size_t step = static_cast<size_t>(block_) * static_cast<size_t>(ch_);
  try {
    fifo_.insert(fifo_.end(), in, in + add);
    size_t off = 0;
    while (fifo_.size() - off >= step) {
      encode_block(fifo_.data() + off, block_);
      off += step;
    }
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(off));
  } catch (...) {
    // The encoder and the muxer are in an unknown state (a block may be
    // half muxed): the output cannot be completed.
    give_up();
    throw;
  }
}

void LibavWriter::finish() {
  if (failed_) gave_up();
  if (finished_) return;
  finished_ = true;
  try {
    int64_t t = static_cast<int64_t>(fifo_.size()) / ch_;
    // A WMA frame followed by another is whole: the tail is padded.
    if (wma_ && t > 0) {
      fifo_.resize(static_cast<size_t>(block_) * ch_, 0.0f);
      t = block_;
    }
    // FFmpeg's TTA encoder sizes a block's output for typical samples and
    // aborts the process when a short last block overruns it (five mono or
    // two stereo samples of a loud signal); blocks of 16 samples across
    // the channels have room to spare.
    if (t > 0 && cc_.p->codec_id == AV_CODEC_ID_TTA && t * ch_ < 16)
      fail("tta cannot end on a last block of " + std::to_string(t) + " of " +
           std::to_string(block_) + " frames; add or drop a few frames");
    if (t > 0) encode_block(fifo_.data(), static_cast<int>(t));
    std::vector<float>().swap(fifo_);
    if (pts_ == 0 && end_pad_ == EndPad::stream) encode_silence();
    if (wma_ && pts_ > block_) encode_silent_block();  // after samples, not the first frame
    send(nullptr);
    if (header_pending_) write_header(true);
    if (av_write_trailer(oc_.p) < 0) fail("cannot write trailer");
    const int64_t length = w64_size_at_ >= 0 ? state_w64_data_size() : -1;
    // Files of bare encoded frames (ADTS, AC-3, MP2) hold nothing without
    // one: no header states their rate or channels, and no reader opens
    // an empty file.  WavPack and Creative Voice state them in their blocks
    // only, and FFmpeg writes no block for an empty stream (the file is a
    // tag or a header alone).
    const char* muxer = oc_.p->oformat->name;
    if (!mem_) avio_flush(oc_.p->pb);
    if ((mem_ ? oc_.mem.written() : avio_size(oc_.p->pb)) <= 0 ||
        (muxed_ == 0 && (std::strcmp(muxer, "wv") == 0 || std::strcmp(muxer, "voc") == 0)))
      fail(std::string(muxer) +
           " cannot hold an empty stream: only its frames state the rate and channels; " +
           (mem_ ? std::string("nothing was written") : target_ + " was not written"));
    if (mem_) {
      bytes_ = oc_.mem.take();
      oc_.p->pb = nullptr;
      oc_.mem.close();
      if (length >= 0 && bytes_.size() > static_cast<uint64_t>(length))
        bytes_.resize(static_cast<size_t>(length));
    } else {
      // The file is closed here, not at destruction, so that it is complete
      // and in place when finish returns.
      if (!oc_.close_file()) fail("cannot write trailer");
      if (length >= 0 && ::truncate(oc_.file.path().c_str(), length) != 0)
        fail("cannot write " + target_);
      if (!oc_.file.commit()) fail("cannot write " + target_);
    }
  } catch (...) {
    // A file that did not finish never replaces the target.
    give_up();
    throw;
  }
}

std::vector<uint8_t> LibavWriter::take_bytes() {
  std::vector<uint8_t> out;
  out.swap(bytes_);
  return out;
}

void LibavWriter::abandon() {
  if (finished_) return;
  finished_ = true;
  oc_.close_file();
  oc_.file.discard();
  std::vector<float>().swap(fifo_);
}

}  // namespace

std::unique_ptr<NativeWriter> make_libav_writer(const std::string& path, int channels,
                                                int samplerate, int64_t bitrate,
                                                int compression_level,
                                                const std::string& subtype) {
  return std::make_unique<LibavWriter>(path, false, channels, samplerate, bitrate,
                                       compression_level, subtype);
}

std::unique_ptr<NativeWriter> make_libav_writer_mem(const std::string& format, int channels,
                                                    int samplerate, int64_t bitrate,
                                                    int compression_level,
                                                    const std::string& subtype) {
  return std::make_unique<LibavWriter>(format, true, channels, samplerate, bitrate,
                                       compression_level, subtype);
}

}  // namespace orvane::audio
