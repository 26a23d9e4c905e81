#include "audio/decode/packet_count.h"

extern "C" {
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/av_common.h"
#include "audio/decode/byte_order.h"
#include "audio/decode/packet_samples.h"
#include "audio/decode/part_convert.h"
#include "audio/decode/stream_packet_samples.h"
#include "audio/probe.h"

namespace orvane::audio {

int64_t opus_preskip(const AVCodecParameters* par) {
  if (par->codec_id != AV_CODEC_ID_OPUS || !par->extradata || par->extradata_size < 12) return 0;
  return par->extradata[10] | par->extradata[11] << 8;
}

namespace {

struct VorbisParse {
  AVVorbisParseContext* p = nullptr;
  ~VorbisParse() { av_vorbis_parse_free(&p); }
};

// An AAC packet holds less than its frame: read short by the demuxer
// (marked corrupt), or an ADTS frame whose header states more bytes than
// the packet has (a parser's last frame of a cut transport stream).
bool aac_cut_short(const AVPacket* pkt) {
  if (pkt->flags & AV_PKT_FLAG_CORRUPT) return true;
  const uint8_t* d = pkt->data;
  if (!d || pkt->size < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return false;
  const int len = (d[3] & 3) << 11 | d[4] << 3 | d[5] >> 5;
  return len > pkt->size;
}

// Bytes of the ADTS frame at `p`, 0 where none starts.
// Bytes of the AC-3 or E-AC-3 frame at `p`, 0 where none starts.
size_t ac3_frame_bytes(const uint8_t* d, size_t p, size_t n) {
  return p < n ? ac3_frame_head(d + p, n - p).bytes : 0;
}

// The same for AC-3 frames alone.
size_t plain_ac3_frame_bytes(const uint8_t* d, size_t p, size_t n) {
  if (p >= n) return 0;
  const Ac3FrameHead h = ac3_frame_head(d + p, n - p);
  return h.eac3 ? 0 : h.bytes;
}

// Whether frames go on after the bytes at `from`, which are not one: a
// frame that ends the input or is followed by another.  Junk inside the
// stream, which FFmpeg's parser skips, not a trailing tag: a walk that stops
// there cannot tell the length.
template <class FrameBytes>
bool frames_resume(const uint8_t* d, size_t from, size_t n, FrameBytes bytes_at) {
  for (size_t p = from + 1; p < n; ++p) {
    const size_t len = bytes_at(d, p, n);
    if (len > 0 && len <= n - p && (len == n - p || bytes_at(d, p + len, n) > 0)) return true;
  }
  return false;
}

// True when the bytes after any ID3v2 tag are frames, first to last, the
// last one whole or cut short by the end of the input (inside its header
// too) after at least one whole frame: the decode ends before it.
template <class FrameBytes>
bool whole_frames(const uint8_t* d, size_t n, FrameBytes bytes_at) {
  constexpr size_t kHeaderBytes = 7;  // the most an ADTS or AC-3 header needs
  const size_t first = id3v2_size(d, n);
  size_t pos = first;
  if (pos >= n) return false;
  while (pos < n) {
    const size_t len = bytes_at(d, pos, n);
    if (len == 0 && n - pos >= kHeaderBytes) return false;
    if (len == 0 || len > n - pos) return pos > first;
    pos += len;
  }
  return true;
}

}  // namespace

const char* bare_frames_demuxer(const uint8_t* data, size_t n) {
  if (!data) return nullptr;
  if (whole_frames(data, n, adts_frame_bytes)) return "aac";
  if (whole_frames(data, n, plain_ac3_frame_bytes)) return "ac3";
  return nullptr;
}

bool adts_first_frame_cut(const uint8_t* data, size_t n) {
  if (!data) return false;
  const size_t at = id3v2_size(data, n);
  if (at >= n || n - at < 2 || data[at] != 0xFF || (data[at + 1] & 0xF6) != 0xF0) return false;
  if (n - at < 7) return true;  // not even the header is whole
  const size_t len = adts_frame_bytes(data, at, n);
  return len > n - at;
}

void keep_start_skip(const AVFormatContext* fc, const AVStream* st, int64_t delay,
                     AVPacket* pkt) {
  if (delay <= 0 || delay > UINT32_MAX || st->start_time == AV_NOPTS_VALUE ||
      pkt->pts != st->start_time || !fc->iformat || !fc->iformat->name ||
      !std::strstr(fc->iformat->name, "matroska"))
    return;
  size_t size = 0;
  uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (!sd || size < 10 || le32(sd) != 0) return;
  put_le32(sd, static_cast<uint32_t>(delay));
  // The first packet is read while the stream information is gathered,
  // when the demuxer still counts Opus at the track's stated rate (the
  // input rate, which the identification header repeats) rather than at
  // 48 kHz: its end trim is in samples of that rate.
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_id == AV_CODEC_ID_OPUS && par->extradata && par->extradata_size >= 16) {
    const int64_t stated = le32(par->extradata + 12);
    if (stated > 0 && stated < 48000)
      put_le32(sd + 4, static_cast<uint32_t>(std::min<int64_t>(
                           (int64_t{le32(sd + 4)} * 48000 + stated / 2) / stated, UINT32_MAX)));
  }
}

int64_t count_vorbis_tail_frames(AVFormatContext* fc, int idx, double seconds) {
  const AVStream* st = fc->streams[idx];
  AVCodecParameters* par = st->codecpar;
  const int sr = par->sample_rate;
  if (par->codec_id != AV_CODEC_ID_VORBIS || sr < 1 || st->time_base.num != 1 ||
      st->time_base.den != sr || st->duration == AV_NOPTS_VALUE || st->duration <= 0)
    return -1;
  const int64_t t0 = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const int64_t back = static_cast<int64_t>(seconds * sr);
  if (st->duration <= 2 * back) return -1;  // short: counted whole
  VorbisParse vp;
  vp.p = av_vorbis_parse_init(par->extradata, par->extradata_size);
  if (!vp.p) return -1;
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (static_cast<int>(i) != idx) fc->streams[i]->discard = AVDISCARD_ALL;
  Pkt pkt;
  // The whole decode begins where the stream's second packet does (the
  // first only primes the overlap): read from the start, where the input
  // stands after opening.
  int64_t origin = AV_NOPTS_VALUE;
  for (int seen = 0; seen < 2 && av_read_frame(fc, pkt.p) >= 0;) {
    if (pkt.p->stream_index == idx && ++seen == 2) origin = pkt.p->pts;
    av_packet_unref(pkt.p);
  }
  if (origin == AV_NOPTS_VALUE) return -1;
  if (av_seek_frame(fc, idx, t0 + st->duration - back, AVSEEK_FLAG_BACKWARD) < 0) return -1;
  int64_t total = -1;
  bool primed = false;
  while (av_read_frame(fc, pkt.p) >= 0) {
    if (pkt.p->stream_index != idx) {
      av_packet_unref(pkt.p);
      continue;
    }
    const int d = av_vorbis_parse_frame(vp.p, pkt.p->data, pkt.p->size);
    const int64_t pts = pkt.p->pts;
    const bool flagged = pkt.p->flags & AV_PKT_FLAG_DISCARD;
    size_t side_n = 0;
    const bool side = av_packet_get_side_data(pkt.p, AV_PKT_DATA_SKIP_SAMPLES, &side_n);
    av_packet_unref(pkt.p);
    if (d < 0 || flagged || side) return -1;
    // The first packet read sets the parser's block size; the decode
    // stands where the second one's timestamp says, from the origin.
    if (!primed) {
      primed = true;
      continue;
    }
    // Each later packet must stand where the ones before it end: the
    // timestamps of a copy out of Matroska are rounded to milliseconds
    // (spaced 1014 and 1059 for 1024), and one placed by them lands off
    // the decode (a 20 s file had been counted 21 samples long).
    if (pts == AV_NOPTS_VALUE || pts < origin || (total >= 0 && pts - origin != total))
      return -1;
    if (total < 0) total = pts - origin;
    total += d;
  }
  return total;
}

int64_t count_decoded_frames(AVFormatContext* fc, int idx) {
  const AVStream* st = fc->streams[idx];
  const AVCodecParameters* par = st->codecpar;
  const int sr = par->sample_rate;
  if (sr < 1) return -1;
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (static_cast<int>(i) != idx) fc->streams[i]->discard = AVDISCARD_ALL;
  StreamPacketSamples samples(st);
  if (!samples.readable()) return -1;
  Pkt pkt;
  // The decoder's own trimming: a start skip that runs on over whole frames
  // (the Opus pre-skip unless a packet sets it, WMA's first two frames),
  // padding cut from the end of the frame it arrives with when it fits
  // there, frames marked discarded.
  const WmaFrames& wma = samples.wma();
  const int64_t delay = opus_preskip(par);
  int64_t total = 0, skip = delay + wma.start_skip();
  // The samples of the last packet counted when it was an AAC frame cut
  // short: that decoder gives nothing for it, and a cut can only be the end
  // of the input.
  int64_t cut_short = 0;
  // MPEG audio may change rate part-way (files joined byte by byte): runs
  // of one layout, each converted to the stream's rate alone, as the decode
  // converts them.
  const bool mpeg = par->codec_id == AV_CODEC_ID_MP1 || par->codec_id == AV_CODEC_ID_MP2 ||
                    par->codec_id == AV_CODEC_ID_MP3;
  int64_t run = 0;
  int run_rate = sr, run_channels = 0;
  auto end_run = [&]() {
    total = std::min(total + PartConvert::converted_frames(run, run_rate, sr), int64_t{1} << 62);
    run = 0;
  };
  while (av_read_frame(fc, pkt.p) >= 0) {
    if (pkt.p->stream_index != idx) {
      av_packet_unref(pkt.p);
      continue;
    }
    const StreamPacketSamples::Samples m = samples(pkt.p);
    int64_t n = m.count;
    keep_start_skip(fc, st, delay, pkt.p);
    int64_t tail = 0;
    size_t side_n = 0;
    const uint8_t* side = av_packet_get_side_data(pkt.p, AV_PKT_DATA_SKIP_SAMPLES, &side_n);
    if (side && side_n >= 10) {
      skip = le32(side);
      tail = le32(side + 4);
    }
    const bool discard = (pkt.p->flags & AV_PKT_FLAG_DISCARD) != 0;
    const bool short_aac = par->codec_id == AV_CODEC_ID_AAC && aac_cut_short(pkt.p);
    av_packet_unref(pkt.p);
    if (n < 0) return -1;
    cut_short = 0;
    if (n == 0 || discard) continue;
    const int64_t head = std::min(skip, n);
    skip -= head;
    n -= head;
    if (tail > 0 && tail <= n) n -= tail;
    if (mpeg) {
      if (m.rate != run_rate || m.channels != run_channels) {
        end_run();
        run_rate = m.rate;
        run_channels = m.channels;
      }
      run += n;
      continue;
    }
    total += n;
    if (short_aac) cut_short = n;
  }
  end_run();
  // What the last WMA frame overlaps, given once the packets run out.
  total += wma.frame() - std::min(skip, wma.frame());
  return total - cut_short;
}

size_t adts_frame_bytes(const uint8_t* d, size_t p, size_t n) {
  if (p + 7 > n || d[p] != 0xFF || (d[p + 1] & 0xF6) != 0xF0) return 0;
  const size_t len = size_t{d[p + 3] & 3u} << 11 | size_t{d[p + 4]} << 3 | d[p + 5] >> 5;
  return len < 7 ? 0 : len;
}

int64_t count_adts_frames(const uint8_t* d, size_t n, int out_rate, bool* changes) {
  static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  size_t pos = id3v2_size(d, n);
  // Runs of frames of one rate and channel layout: the decode converts each
  // run of another rate than the first to the first's, alone.
  int64_t total = 0, run = 0;
  int run_rate = 0, run_layout = -1, factor = 0, runs = 0;
  auto end_run = [&]() {
    total = std::min(total + PartConvert::converted_frames(run, run_rate, out_rate),
                     int64_t{1} << 62);
    run = 0;
  };
  while (pos + 7 <= n) {
    const size_t len = adts_frame_bytes(d, pos, n);
    if (len == 0) {
      if (frames_resume(d, pos, n, adts_frame_bytes)) return -1;
      break;
    }
    if (pos + len > n) break;  // cut short: the decoder gives nothing for it
    // A block is 1024 samples at the header's rate, twice that where the
    // decoder doubles the rate (spectral band replication), as the first
    // frame shows against the stream's rate; later rates are taken alike.
    const int idx = (d[pos + 2] >> 2) & 0xF;
    if (idx >= 13) return -1;
    if (factor == 0) {
      if (out_rate == kRates[idx]) factor = 1;
      else if (out_rate == 2 * kRates[idx]) factor = 2;
      else return -1;
    }
    const int rate = kRates[idx] * factor;
    const int layout = (d[pos + 2] & 1) << 2 | d[pos + 3] >> 6;
    if (rate != run_rate || layout != run_layout) {
      end_run();
      if (++runs == 2 && changes) *changes = true;
      run_rate = rate;
      run_layout = layout;
    }
    run += int64_t{1024} * factor * ((d[pos + 6] & 3) + 1);
    pos += len;
  }
  if (factor == 0) return -1;
  end_run();
  return total;
}

bool ac3_crc_holds(const uint8_t* p, size_t len) {
  return len >= 2 && av_crc(av_crc_get_table(AV_CRC_16_ANSI), 0, p + 2, len - 2) == 0;
}

int64_t count_ac3_frames(const uint8_t* d, size_t n, int out_rate) {
  size_t pos = id3v2_size(d, n);
  int64_t total = 0;
  bool any = false;
  while (pos + 6 <= n) {
    const Ac3FrameHead h = ac3_frame_head(d + pos, n - pos);
    const size_t len = h.bytes;
    // Bytes that are not a frame or a frame cut short end the walk where no
    // frames follow (a trailing tag, junk or a cut): the decode is given no
    // more than the whole frames (ac3_packet).  Where frames go on after
    // them, the parser finds those: the walk cannot tell.  A frame with such
    // bytes after it counts only where its checksum holds: a header in the
    // junk after the last frame, of which the decoder makes something, fails
    // it.
    if (len == 0 || len > n - pos ||
        (len < n - pos && ac3_frame_bytes(d, pos + len, n) == 0 &&
         !ac3_crc_holds(d + pos, len))) {
      if (frames_resume(d, pos, n, ac3_frame_bytes)) return -1;
      break;
    }
    if (h.samples > 0 && h.rate != out_rate) return -1;
    total += h.samples;
    any = true;
    pos += len;
  }
  return any ? total : -1;
}

size_t wavpack_block_bytes(const uint8_t* d, size_t p, size_t n) {
  if (p + 32 > n || std::memcmp(d + p, "wvpk", 4) != 0) return 0;
  const size_t size = size_t{le32(d + p + 4)} + 8;
  return size < 32 ? 0 : size;
}

int64_t count_wavpack_frames(const uint8_t* d, size_t n) {
  constexpr uint32_t kInitial = 0x800, kFinal = 0x1000;
  size_t pos = 0;
  int64_t total = 0, open = -1;
  while (pos + 32 <= n) {
    const size_t size = wavpack_block_bytes(d, pos, n);
    if (size == 0) {
      if (frames_resume(d, pos, n, wavpack_block_bytes)) return -1;
      break;
    }
    if (size > n - pos) break;  // cut short: its frame decodes to nothing
    const uint32_t flags = le32(d + pos + 24);
    if (flags & kInitial) open = le32(d + pos + 20);
    if ((flags & kFinal) && open >= 0) {
      total += open;
      open = -1;
    }
    pos += size;
  }
  return pos > 0 ? total : -1;
}

bool wavpack_indexes_count(const uint8_t* d, size_t n) {
  constexpr uint32_t kInitial = 0x800;
  int64_t next = 0;
  for (size_t pos = 0; pos + 32 <= n;) {
    const size_t size = wavpack_block_bytes(d, pos, n);
    if (size == 0 || size > n - pos) {
      ++pos;  // damage: the next block's mark
      continue;
    }
    if (le32(d + pos + 24) & kInitial) {
      const int64_t first = le32(d + pos + 16);
      if (first < next) return false;
      next = first + le32(d + pos + 20);
    }
    pos += size;
  }
  return true;
}

int pcm_frame_bytes(const AVCodecParameters* par) {
  const int bits = av_get_bits_per_sample(par->codec_id);
  const int ch = par->ch_layout.nb_channels;
  if (par->codec_id < AV_CODEC_ID_PCM_S16LE || par->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT ||
      bits < 8 || bits % 8 != 0 || ch < 1 || ch > 4096)
    return 0;
  return bits / 8 * ch;
}

int64_t count_pcm_frames(AVFormatContext* fc, int idx) {
  const int block = pcm_frame_bytes(fc->streams[idx]->codecpar);
  if (block == 0 || !fc->pb) return -1;
  const int64_t size = avio_size(fc->pb);
  Pkt pkt;
  int64_t start = -1;
  while (start < 0 && av_read_frame(fc, pkt.p) >= 0) {
    if (pkt.p->stream_index == idx) start = pkt.p->pos;
    av_packet_unref(pkt.p);
  }
  if (size < 0 || start < 0 || start > size) return -1;
  return (size - start) / block;
}

}  // namespace orvane::audio
