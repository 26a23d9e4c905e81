#include "audio/decode/mpg123_mem.h"

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/decode/mp3_parts.h"
#include "audio/decode/mp3_seek.h"
#include "audio/file_map.h"
#include "audio/mem_seek.h"
#include "audio/probe.h"

namespace orvane::audio {
namespace {

constexpr long kPreframes = 8;
// Consecutive failed reads without output after which a damaged stream is
// taken to end.
constexpr int kMaxErrorsInRow = 16;
// Samples in another layout, in a row, past which the stream is taken to
// end there (a change of layout, not a false sync: joined files are read
// part by part above this reader).
constexpr int64_t kMaxForeignFrames = 8 * 1152;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// Where the byte the decoder sees at `pos` lies in data_.
const uint8_t* seen_at(const Mpg123Mem& m, size_t pos, size_t* run) {
  if (m.kept_.empty()) {
    *run = m.size_ - pos;
    return m.data_ + pos;
  }
  for (const Mpg123Mem::Kept& k : m.kept_)
    if (pos < k.seen + k.bytes) {
      *run = k.seen + k.bytes - pos;
      return m.data_ + k.at + (pos - k.seen);
    }
  *run = 0;
  return nullptr;
}

mpg123_ssize_t mem_read(void* io, void* dst, size_t n) {
  auto* m = static_cast<Mpg123Mem*>(io);
  size_t k = m->size_ - m->pos_;
  if (n < k) k = n;
  auto* out = static_cast<uint8_t*>(dst);
  const size_t real = m->size_ - m->zeros_;
  for (size_t done = 0; done < k;) {
    if (m->pos_ + done >= real) {
      std::memset(out + done, 0, k - done);
      break;
    }
    size_t run = 0;
    const uint8_t* src = seen_at(*m, m->pos_ + done, &run);
    run = std::min({run, k - done, real - (m->pos_ + done)});
    if (!src || run == 0) {
      k = done;
      break;
    }
    std::memcpy(out + done, src, run);
    // Zeros in place of a mapped file cut short: the stream ends here, and
    // the owner of the mapping fails the read.
    if (FileMap::cut_at(src)) return 0;
    done += run;
  }
  if (m->patch_at_ >= m->pos_ && m->patch_at_ - m->pos_ < k)
    out[m->patch_at_ - m->pos_] = m->patch_byte_;
  m->pos_ += k;
  return static_cast<mpg123_ssize_t>(k);
}

off_t mem_seek(void* io, off_t off, int whence) {
  auto* m = static_cast<Mpg123Mem*>(io);
  const int64_t p = mem_seek_target(m->pos_, m->size_, off, whence);
  if (p < 0) return -1;
  m->pos_ = static_cast<size_t>(p);
  return static_cast<off_t>(p);
}

// A lone MPEG audio frame (after any ID3v2 tag, before at most an ID3v1
// tag): libmpg123 takes a first frame only where it finds the next one
// behind it, which a one-frame stream has not (the package writes one for
// MP2 up to 1152 samples).
bool one_frame_stream(const uint8_t* d, size_t n) {
  int ch = 0, sr = 0;
  size_t at = 0;
  if (!mp3_header_info(d, n, &ch, &sr, &at) || at != mp3_tags_end(d, n)) return false;
  const size_t len = mpeg_frame_bytes(d + at);
  if (len == 0 || len > n - at) return false;
  const size_t rest = n - at - len;
  return rest == 0 || (rest == 128 && std::memcmp(d + at + len, "TAG", 3) == 0);
}

}  // namespace

Mpg123Mem::~Mpg123Mem() {
  if (h_) {
    mpg123_close(h_);
    mpg123_delete(h_);
  }
}

Mp3Walk mp3_walk(const uint8_t* d, size_t n) {
  Mp3Walk w;
  mp3_walk_spans(d, n, &w);
  return w;
}

bool Mpg123Mem::open(const uint8_t* data, size_t n, bool scan, Out out, const Mp3Walk* walk) {
  init_once();
  if (!data || n == 0 || h_) return false;
  const Mp3Walk walked = walk ? *walk : mp3_walk(data, n);
  open_data_ = data;
  open_size_ = n;
  walk_ = walked;
  // The decoder is given the stream the frame walk finds and nothing past
  // it: libmpg123 looks for a sync through any number of bytes and takes
  // one header for a frame, so it would decode noise out of random bytes
  // behind a header, or a whole file of zeros behind one.  So too junk
  // between frames, which it is not given.
  n = std::min(walked.end, n);
  if (n == 0) return false;
  // libmpg123 knows no VBRI tag and would play its frame as silence.
  const size_t vbri = mp3_vbri_end(data, n);
  data += vbri;
  n -= vbri;
  if (n == 0) return false;
  data_ = data;
  size_ = n;
  pos_ = 0;
  zeros_ = 0;
  kept_.clear();
  if (!walked.junk.empty()) {
    size_t at = 0;
    for (const ByteRange& j : walked.junk) {
      const size_t b = std::max(j.begin, vbri) - vbri, e = std::min(j.end - vbri, n);
      if (j.end <= vbri || b >= e || b < at) continue;
      if (b > at) kept_.push_back({at, b - at, 0});
      at = e;
    }
    if (at < n) kept_.push_back({at, n - at, 0});
    size_ = 0;
    for (Kept& k : kept_) {
      k.seen = size_;
      size_ += k.bytes;
    }
    if (size_ == 0) return false;
  }
  // A last frame cut short whose main data its bytes hold: the bytes it
  // lacks are zeros, as FFmpeg's decoder reads them, so that libmpg123
  // decodes it too.
  if (walked.short_by > 0 && walked.end == open_size_) {
    zeros_ = walked.short_by;
    size_ += zeros_;
  }
  patch_at_ = mp3_void_count_flags(data, n);
  if (patch_at_ < n) patch_byte_ = data[patch_at_] & 0xFE;
  else patch_at_ = SIZE_MAX;
  // The void count hides the tag's trim from libmpg123, not its delay from
  // FFmpeg, which every road reads as the CLI does.
  const Mp3Lead lead = mp3_void_count_lead(data, n);
  lead_skip_ = lead.skip;
  lead_cut_from_ = lead.cut_from;
  lead_cut_to_ = lead.cut_to;
  raw_ = 0;
  int err = MPG123_OK;
  h_ = mpg123_new(nullptr, &err);
  if (!h_) return false;
  // A trim under a LAME tag id no encoder writes is not one to trust: the
  // frames decode whole, as FFmpeg reads them (libmpg123 takes the fields
  // whatever the id says).
  const long gapless = mp3_untrusted_trim(data, n) ? 0 : MPG123_GAPLESS;
  mpg123_param(h_, MPG123_FLAGS, gapless | MPG123_QUIET, 0.0);
  mpg123_param(h_, MPG123_RESYNC_LIMIT, -1, 0.0);  // search the whole input for a sync
  // Frames decoded ahead of a seek target to refill the bit reservoir and
  // the filter-bank overlap, so that a seek reproduces a sequential decode.
  mpg123_param(h_, MPG123_PREFRAMES, kPreframes, 0.0);
  out_ = out;
  scanned_ = slow_seek_ = ended_ = walked_ = false;
  errors_ = 0;
  end_foreign();
  const int enc = out == Out::F32 ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16;
  bytes_per_sample_ = out == Out::F32 ? 4 : 2;
  mpg123_format_none(h_);
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; ++i) mpg123_format(h_, rates[i], MPG123_MONO | MPG123_STEREO, enc);
  // Without a seek function libmpg123 does not look for a next frame.
  const bool lone = one_frame_stream(data, n);
  if (mpg123_replace_reader_handle(h_, mem_read, lone ? nullptr : mem_seek, nullptr) !=
          MPG123_OK ||
      mpg123_open_handle(h_, this) != MPG123_OK)
    return false;
  if (lone) mpg123_set_filesize(h_, static_cast<off_t>(size_));
  long r = 0;
  int ch = 0, e = 0;
  if (mpg123_getformat(h_, &r, &ch, &e) != MPG123_OK || r <= 0 || ch <= 0) return false;
  // Its length is its one frame's; positions are reached by decoding.
  if (lone) scan = false;
  slow_seek_ = lone;
  rate_ = static_cast<int>(r);
  channels_ = ch;
  if (scan && mpg123_scan(h_) != MPG123_OK) return false;
  scanned_ = scan;
  return true;
}

bool Mpg123Mem::frame_index(Mp3FrameIndex* out) const {
  off_t* offsets = nullptr;
  off_t step = 0;
  size_t fill = 0;
  if (!h_ || !scanned_ || mpg123_index(h_, &offsets, &step, &fill) != MPG123_OK || step <= 0 ||
      fill == 0)
    return false;
  out->offsets.assign(offsets, offsets + fill);
  out->step = static_cast<int64_t>(step);
  return true;
}

bool Mpg123Mem::take_index(const Mp3FrameIndex& index) {
  if (!h_ || index.step <= 0 || index.offsets.empty()) return false;
  std::vector<off_t> offsets(index.offsets.begin(), index.offsets.end());
  if (mpg123_set_index(h_, offsets.data(), static_cast<off_t>(index.step), offsets.size()) !=
      MPG123_OK)
    return false;
  scanned_ = true;
  return true;
}

int64_t Mpg123Mem::length() const {
  if (!h_) return -1;
  off_t n = mpg123_length(h_);
  return n < 0 ? -1 : std::max<int64_t>(static_cast<int64_t>(n) - lead_dropped(), 0);
}

int64_t Mpg123Mem::untrimmed(int64_t frame) const {
  const int64_t before_cut = std::max<int64_t>(lead_cut_from_ - lead_skip_, 0);
  if (lead_cut_to_ <= lead_cut_from_ || frame < before_cut) return frame + lead_skip_;
  return frame + lead_dropped();
}

int64_t Mpg123Mem::read(void* dst, int64_t frames) {
  const int64_t lead_end = std::max(lead_skip_, lead_cut_to_);
  if (raw_ >= lead_end || !dst || frames <= 0) {
    const int64_t got = read_raw(dst, frames);
    raw_ += got;
    return got;
  }
  // The lead: dropped stretches are decoded into scratch, kept ones into
  // `dst`.
  const size_t frame_bytes = static_cast<size_t>(std::max(channels_, 1)) * bytes_per_sample_;
  auto* out = static_cast<unsigned char*>(dst);
  std::vector<unsigned char> scratch;
  int64_t done = 0;
  while (done < frames && raw_ < lead_end) {
    const bool drop = raw_ < lead_skip_ || (raw_ >= lead_cut_from_ && raw_ < lead_cut_to_);
    const int64_t stop = raw_ < lead_skip_ ? lead_skip_
                         : raw_ < lead_cut_from_ ? lead_cut_from_
                         : raw_ < lead_cut_to_ ? lead_cut_to_ : lead_end;
    int64_t want = stop - raw_;
    int64_t got = 0;
    if (drop) {
      scratch.resize(static_cast<size_t>(want) * frame_bytes);
      got = read_raw(scratch.data(), want);
    } else {
      want = std::min(want, frames - done);
      got = read_raw(out + static_cast<size_t>(done) * frame_bytes, want);
      done += got;
    }
    raw_ += got;
    if (got < want) return done;
  }
  if (done < frames) {
    const int64_t got = read_raw(out + static_cast<size_t>(done) * frame_bytes, frames - done);
    raw_ += got;
    done += got;
  }
  return done;
}

void Mpg123Mem::end_foreign() {
  foreign_ = false;
  foreign_channels_ = 0;
  foreign_frames_ = 0;
  silence_ = 0;
}

int64_t Mpg123Mem::read_raw(void* dst, int64_t frames) {
  if (!h_ || !dst || frames <= 0 || channels_ <= 0 || (ended_ && silence_ == 0)) return 0;
  const size_t frame_bytes = static_cast<size_t>(channels_) * bytes_per_sample_;
  auto* p = static_cast<unsigned char*>(dst);
  size_t want = static_cast<size_t>(frames) * frame_bytes;
  size_t got = 0;
  std::vector<unsigned char> scratch;
  while (got < want) {
    if (silence_ > 0) {
      const int64_t n = std::min<int64_t>(silence_, static_cast<int64_t>((want - got) / frame_bytes));
      std::memset(p + got, 0, static_cast<size_t>(n) * frame_bytes);
      got += static_cast<size_t>(n) * frame_bytes;
      silence_ -= n;
      continue;
    }
    if (ended_) break;
    size_t done = 0;
    int rc = MPG123_OK;
    if (foreign_) {
      // Decoded and dropped; as many frames of silence take its place once
      // the stream's own layout comes back (none where the stream ends
      // first).
      scratch.resize(static_cast<size_t>(1152) * foreign_channels_ * bytes_per_sample_);
      rc = mpg123_read(h_, scratch.data(), scratch.size(), &done);
      const int64_t n =
          static_cast<int64_t>(done / (static_cast<size_t>(foreign_channels_) * bytes_per_sample_));
      foreign_frames_ += n;
      if (foreign_frames_ > kMaxForeignFrames) {
        // Not a false sync: the stream ends at the change, as below.
        end_foreign();
        ended_ = true;
        break;
      }
    } else {
      rc = mpg123_read(h_, p + got, want - got, &done);
      got += done;
    }
    if (done > 0) errors_ = 0;
    if (rc == MPG123_NEW_FORMAT) {
      // A stream that changes its channel count or rate part-way would be
      // misread from here on: it ends at the change, for good, unless the
      // stream's own layout comes back within a few frames (above).
      long r = 0;
      int ch = 0, e = 0;
      if (mpg123_getformat(h_, &r, &ch, &e) != MPG123_OK || ch <= 0 || r <= 0) {
        ended_ = true;
        break;
      }
      foreign_ = ch != channels_ || r != rate_;
      foreign_channels_ = ch;
      if (!foreign_) {
        silence_ += foreign_frames_;
        foreign_frames_ = 0;
      }
      continue;
    }
    if (rc == MPG123_OK && done > 0) continue;
    if (rc == MPG123_DONE || ++errors_ > kMaxErrorsInRow) {
      ended_ = true;
      break;
    }
    // A damaged frame: the decoder resynchronises on the next call.
  }
  return static_cast<int64_t>(got / frame_bytes);
}

bool Mpg123Mem::restart() {
  if (h_) {
    mpg123_close(h_);
    mpg123_delete(h_);
    h_ = nullptr;
  }
  const int ch = channels_;
  const int rate = rate_;
  const Mp3Walk walk = walk_;
  return open(open_data_, open_size_, false, out_, &walk) && channels_ == ch && rate_ == rate;
}

bool Mpg123Mem::seek(int64_t frame) {
  if (!h_ || frame < 0) return false;
  const int64_t raw = untrimmed(frame);
  if (!seek_raw(raw)) return false;
  raw_ = raw;
  return true;
}

bool Mpg123Mem::seek_raw(int64_t frame) {
  // Without a complete frame index libmpg123 positions by the Xing table of
  // contents or by estimates, which is not sample-exact; the scan builds
  // the index once.  Where the scan contradicts the stream's own length
  // tag (a truncated, damaged or spliced stream) the index knows nothing of
  // the gapless trim: positions are then reached by decoding from the start.
  // So too in damaged bytes without a length tag, where the index and the
  // decode disagree on a false frame header taken for a frame (the index
  // counts it a whole frame, the decode gives what it holds).
  if (!walked_ && frame > 0)
    set_damaged(!mp3_has_length_tag(data_, size_ - zeros_) && walk_.resynced);
  if (!scanned_ && !slow_seek_ && frame > 0) {
    const int64_t stated = length();
    const bool tag = mp3_has_length_tag(data_, size_ - zeros_);
    if (mpg123_scan(h_) != MPG123_OK) return false;
    scanned_ = true;
    if (tag && length() != stated) slow_seek_ = true;
  }
  if (slow_seek_) {
    if (!restart()) return false;
    slow_seek_ = walked_ = true;
    std::vector<unsigned char> scratch(static_cast<size_t>(4096) * channels_ * bytes_per_sample_);
    int64_t left = frame;
    while (left > 0) {
      const int64_t got = read_raw(scratch.data(), std::min<int64_t>(left, 4096));
      if (got <= 0) return false;
      left -= got;
    }
    return true;
  }
  off_t r = mpg123_seek(h_, static_cast<off_t>(frame), SEEK_SET);
  if (r < 0 || static_cast<int64_t>(r) != frame) return false;
  ended_ = false;
  errors_ = 0;
  end_foreign();
  return true;
}

bool open_mp3_counted(Mpg123Mem& m, const uint8_t* p, size_t n, int64_t* total, bool* indexed,
                      Mpg123Mem::Out out, const Mp3Walk* walk, Mp3FrameIndex* index) {
  if (index) *index = Mp3FrameIndex{};
  const Mp3Walk w = walk ? *walk : mp3_walk(p, n);
  const bool tag = mp3_has_length_tag(p, n);
  if (!m.open(p, n, !tag, out, &w)) return false;
  int64_t len = std::max<int64_t>(m.length(), 0);
  bool agree = true;
  if (tag && w.vouched && (!index || !w.index.offsets.empty())) {
    // The tag's counts were seen to hold: its length needs no scan, and
    // the walk took down the index the scan would build.
    if (index) *index = w.index;
  } else if (tag) {
    Mpg123Mem scan;
    agree = scan.open(p, n, true, Mpg123Mem::Out::F32, &w) && scan.length() == m.length() &&
            len > 0;
    if (agree && index) scan.frame_index(index);
  } else if (index && !w.resynced) {
    m.frame_index(index);
  }
  // Without a tag, the scan's length and index count a false frame header's
  // frame in full where the bytes are damaged; the decode is what every
  // road reads.
  const bool damaged = !tag && w.resynced;
  m.set_damaged(damaged);
  if (damaged) agree = false;
  if (!agree) {
    Mpg123Mem count;
    len = 0;
    if (count.open(p, n, false, Mpg123Mem::Out::F32, &w)) {
      std::vector<float> scratch(static_cast<size_t>(8192) * count.channels());
      for (int64_t got; (got = count.read(scratch.data(), 8192)) > 0;) len += got;
    }
  }
  // No stream holds more than one second per started 1000 bytes (8 kbit/s).
  *total = std::min(len, static_cast<int64_t>(m.rate()) * static_cast<int64_t>(n / 1000 + 1));
  if (indexed) *indexed = agree;
  return true;
}

int64_t mp3_tagged_length(const uint8_t* d, size_t n, const Mp3Walk* walk) {
  if (!mp3_has_length_tag(d, n)) return -1;
  Mpg123Mem m;
  int64_t total = 0;
  bool indexed = false;
  if (!open_mp3_counted(m, d, n, &total, &indexed, Mpg123Mem::Out::F32, walk) || !indexed)
    return -1;
  return total;
}

// The first frame's Xing or Info tag with at least `need` bytes of it in the
// input: the frame at *p, the tag at *t.
static bool first_xing_tag(const uint8_t* d, size_t n, size_t need, size_t* p, size_t* t) {
  int ch = 0, sr = 0;
  *p = 0;
  if (!d || !mp3_header_info(d, n, &ch, &sr, p)) return false;
  *t = *p + mpeg_xing_offset(d + *p);
  return *t + need <= n &&
         (std::memcmp(d + *t, "Xing", 4) == 0 || std::memcmp(d + *t, "Info", 4) == 0);
}

bool mp3_has_length_tag(const uint8_t* d, size_t n) {
  size_t p = 0, t = 0;
  if (!first_xing_tag(d, n, 8, &p, &t)) return false;
  // The frames field present, and a count a stream can have.
  return (d[t + 7] & 1) != 0 && mp3_void_count_flags(d, n) == n;
}

size_t mp3_void_count_flags(const uint8_t* d, size_t n) {
  size_t p = 0, t = 0;
  if (!first_xing_tag(d, n, 12, &p, &t) || !(d[t + 7] & 1)) return n;
  const uint32_t count = uint32_t{d[t + 8]} << 24 | uint32_t{d[t + 9]} << 16 |
                         uint32_t{d[t + 10]} << 8 | d[t + 11];
  return count <= 1 ? t + 7 : n;
}

Mp3Lead mp3_void_count_lead(const uint8_t* d, size_t n) {
  Mp3Lead lead;
  size_t p = 0, t = 0;
  // Only where libmpg123 passes over the tag frame as FFmpeg does.
  if (mp3_void_count_flags(d, n) >= n || !first_xing_tag(d, n, 12, &p, &t) ||
      !mpeg_tag_side_info_clear(d + p))
    return lead;
  const uint8_t flags = d[t + 7];
  if (!(flags & 2)) return lead;  // FFmpeg then plays the tag frame
  const size_t lame = t + 8 + 4 + 4 + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
  if (lame + 24 > n || lame + 24 > p + mpeg_frame_bytes(d + p)) return lead;
  bool trusted = false;
  for (const char* id : {"LAME", "Lavc", "Lavf"}) trusted = trusted || std::memcmp(d + lame, id, 4) == 0;
  if (!trusted) return lead;
  const int64_t delay = int64_t{d[lame + 21]} << 4 | d[lame + 22] >> 4;
  const int64_t padding = int64_t{d[lame + 22] & 0x0F} << 8 | d[lame + 23];
  constexpr int64_t kDecoderDelay = 529;
  lead.skip = delay + kDecoderDelay;
  // A count of 1: FFmpeg takes the first frame's last (padding - 529)
  // samples for the padding, where what the delay leaves of it holds them.
  const uint32_t count = uint32_t{d[t + 8]} << 24 | uint32_t{d[t + 9]} << 16 |
                         uint32_t{d[t + 10]} << 8 | d[t + 11];
  const int64_t spf = mpeg_frame_samples(d + p);
  const int64_t pad = padding - kDecoderDelay;
  if (count == 1 && pad > 0 && lead.skip < spf && pad <= spf - lead.skip) {
    lead.cut_from = spf - pad;
    lead.cut_to = spf;
  }
  return lead;
}

int64_t mp3_end_padding(const uint8_t* d, size_t n) {
  size_t p = 0, t = 0;
  if (!first_xing_tag(d, n, 8, &p, &t)) return -1;
  const uint8_t flags = d[t + 7];
  const size_t lame = t + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) +
                      (flags & 8 ? 4 : 0);
  if (lame + 24 > n || lame + 24 > p + mpeg_frame_bytes(d + p)) return -1;
  for (const char* id : {"LAME", "Lavc", "Lavf"})
    if (std::memcmp(d + lame, id, 4) == 0)
      return std::max<int64_t>((int64_t{d[lame + 22] & 0x0F} << 8 | d[lame + 23]) - 529, 0);
  return -1;
}

bool mp3_untrusted_trim(const uint8_t* d, size_t n) {
  size_t p = 0, t = 0;
  if (!first_xing_tag(d, n, 8, &p, &t)) return false;
  // The LAME tag follows the fields the flags say are present: frames,
  // bytes, the 100-byte table and the quality.
  const uint8_t flags = d[t + 7];
  const size_t lame = t + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) +
                      (flags & 8 ? 4 : 0);
  if (lame + 24 > n || lame + 24 > p + mpeg_frame_bytes(d + p)) return false;
  // The ids LAME and FFmpeg's encoders write.
  for (const char* id : {"LAME", "Lavc", "Lavf"})
    if (std::memcmp(d + lame, id, 4) == 0) return false;
  // Fields of zeros (a Xing tag with no LAME tag behind it) trim nothing
  // either way.
  return (d[lame + 21] | d[lame + 22] | d[lame + 23]) != 0;
}

}  // namespace orvane::audio
