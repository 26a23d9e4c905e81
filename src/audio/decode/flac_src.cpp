#include "audio/decode/flac_src.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/flac_first_frame.h"
#include "audio/decode/flac_frames.h"
#include "audio/decode/flac_layout.h"
#include "audio/file_map.h"
#include "audio/probe.h"

namespace orvane::audio {
namespace {

// The block size the decoder numbers fixed-size frames by.
int64_t numbering_block(const FlacSource* s) {
  return s->block_fix_ > 0 ? s->block_fix_ : s->stated_block_;
}

// Where to decode on from after damage: the first intact frame header
// past the end of the last frame that decoded cleanly (and past the last
// such search's start) whose block starts at or after the next sample due;
// 0 when there is none.  A damaged frame's decode can run on into the
// frames after it, and the decoder searches on from where it stopped, past
// intact frames.
uint64_t frame_after_damage(const FlacSource* s) {
  const uint64_t from = std::max(s->clean_end_, s->resume_) + 1;
  const size_t n = s->size_;
  for (size_t i = flac_next_sync(s->data_, n, static_cast<size_t>(from)); i < n;
       i = flac_next_sync(s->data_, n, i + 1)) {
    const int64_t first = flac_frame_at(s->data_ + i, n - i, numbering_block(s)).first;
    if (first < 0) continue;
    const int64_t at = s->parts_.place(i, first);
    if (at >= s->next_ && at - s->next_ <= kFlacMaxGap) return i;
  }
  return 0;
}

// Where the frame just decoded starts in the stream: the sample its header
// states, placed by the piece its bytes lie in (they end at the decoder's
// position).
int64_t frame_place(const FLAC__StreamDecoder* dec, const FlacSource* s, int64_t stated) {
  FLAC__uint64 end = 0;
  if (!FLAC__stream_decoder_get_decode_position(dec, &end) || end == 0) end = 1;
  return s->parts_.place(end - 1, stated);
}

// Appends `n` frames, sample i of channel c being at(c, i): to the read in
// progress first, the rest to the spill.
template <class At>
void emit(FlacSource* s, int64_t n, const At& at) {
  const int ch = s->channels_;
  const int64_t direct = std::min<int64_t>(s->dst_left_, n);
  int64_t i = 0;
  if (s->dst_ && direct > 0) {
    float* d = s->dst_ + s->dst_done_ * ch;
    if (ch == 2) {
      for (; i < direct; ++i) {
        d[2 * i] = at(0, i);
        d[2 * i + 1] = at(1, i);
      }
    } else {
      for (; i < direct; ++i)
        for (int c = 0; c < ch; ++c) d[i * ch + c] = at(c, i);
    }
    s->dst_left_ -= direct;
    s->dst_done_ += direct;
  }
  if (i < n) {
    if (s->spill_pos_ >= s->spill_.size()) {
      s->spill_.clear();
      s->spill_pos_ = 0;
    }
    const size_t base = s->spill_.size();
    s->spill_.resize(base + static_cast<size_t>(n - i) * ch);
    float* p = s->spill_.data() + base;
    for (; i < n; ++i)
      for (int c = 0; c < ch; ++c) *p++ = at(c, i);
  }
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder* dec, const FLAC__Frame* f,
                                        const FLAC__int32* const buf[], void* u) {
  auto* s = static_cast<FlacSource*>(u);
  const int ch = s->channels_;
  const int64_t n = f->header.blocksize;
  if (static_cast<int>(f->header.channels) != ch || ch <= 0)
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  int bits = f->header.bits_per_sample > 0 ? static_cast<int>(f->header.bits_per_sample) : s->bits_;
  bits = std::min(std::max(bits, 1), 32);
  const float k = 1.0f / static_cast<float>(int64_t{1} << (bits - 1));
  // After an error the decode goes back to the first intact frame past the
  // damage (which may be this one); the frames it leaves out are lost.
  if (s->fault_ && s->next_ >= 0 && (s->restart_ = frame_after_damage(s)) > 0)
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // A lost frame leaves a hole the next frame's position shows, which is
  // filled with silence so that every later sample keeps its place (and the
  // stated length holds).
  const bool numbered = f->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER;
  const int64_t place =
      numbered ? frame_place(dec, s, static_cast<int64_t>(f->header.number.sample_number)) : 0;
  if (numbered && s->next_ >= 0) {
    const int64_t at = place;
    if (at < s->next_ || at - s->next_ > kFlacMaxGap) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    if (at > s->next_) emit(s, at - s->next_, [](int, int64_t) { return 0.0f; });
  }
  FLAC__uint64 end = 0;
  if ((!s->fault_ || s->next_ < 0) && FLAC__stream_decoder_get_decode_position(dec, &end))
    s->clean_end_ = end;
  s->fault_ = false;
  if (numbered) s->next_ = place + n;
  emit(s, n, [&](int c, int64_t i) { return static_cast<float>(buf[c][i]) * k; });
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_meta(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* u) {
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto* s = static_cast<FlacSource*>(u);
  s->channels_ = static_cast<int>(m->data.stream_info.channels);
  s->rate_ = static_cast<int>(m->data.stream_info.sample_rate);
  s->bits_ = static_cast<int>(m->data.stream_info.bits_per_sample);
  s->frames_ = static_cast<int64_t>(m->data.stream_info.total_samples);
  const auto& si = m->data.stream_info;
  s->stated_block_ = si.min_blocksize == si.max_blocksize ? si.max_blocksize : 0;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  s->fault_ = true;
  ++s->errors_;
}

FLAC__StreamDecoderReadStatus mem_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  if (s->pos_ >= s->size_) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const size_t k = std::min(*bytes, s->size_ - s->pos_);
  std::memcpy(buffer, s->data_ + s->pos_, k);
  // Zeros in place of a file cut short: the decode stops, and the read
  // that asked fails.
  if (s->cut()) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  // Bytes [from, from + 4) shown as `fix`.
  auto show = [&](size_t from, const uint8_t* fix) {
    for (size_t at = std::max(s->pos_, from); at < std::min(s->pos_ + k, from + 4); ++at)
      buffer[at - s->pos_] = fix[at - from];
  };
  // A damaged stream marker as it should read.
  if (s->marker_fix_) show(0, reinterpret_cast<const uint8_t*>("fLaC"));
  if (s->block_fix_ > 0) {
    // The stream info's block sizes (bytes 8-11, big-endian) as the blocks
    // have them.
    const auto hi = static_cast<uint8_t>(s->block_fix_ >> 8);
    const auto lo = static_cast<uint8_t>(s->block_fix_);
    const uint8_t fix[4] = {hi, lo, hi, lo};
    show(8, fix);
  }
  if (s->layout_fix_) show(18, s->layout_);
  s->pos_ += k;
  *bytes = k;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus mem_seek(const FLAC__StreamDecoder*, FLAC__uint64 off, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  if (off > s->size_) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  s->pos_ = static_cast<size_t>(off);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus mem_tell(const FLAC__StreamDecoder*, FLAC__uint64* off, void* u) {
  *off = static_cast<FlacSource*>(u)->pos_;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus mem_length(const FLAC__StreamDecoder*, FLAC__uint64* len, void* u) {
  *len = static_cast<FlacSource*>(u)->size_;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool mem_eof(const FLAC__StreamDecoder*, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  return s->pos_ >= s->size_;
}

}  // namespace

FlacSource::~FlacSource() { close(); }

void FlacSource::forget_damage() {
  clean_end_ = resume_ = restart_ = fresh_at_ = 0;
  fault_ = false;
}

void FlacSource::close() {
  if (dec_) FLAC__stream_decoder_delete(dec_);
  dec_ = nullptr;
  spill_.clear();
  spill_pos_ = 0;
  map_ = FileMap();
  outside_ = nullptr;
}

bool FlacSource::open_decoder() {
  if (dec_) FLAC__stream_decoder_delete(dec_);
  spill_.clear();
  spill_pos_ = 0;
  pos_ = 0;
  next_ = 0;
  forget_damage();
  channels_ = rate_ = bits_ = 0;
  frames_ = 0;
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) return false;
  FLAC__stream_decoder_set_md5_checking(dec_, false);
  const FLAC__StreamDecoderInitStatus st =
      FLAC__stream_decoder_init_stream(dec_, mem_read, mem_seek, mem_tell, mem_length, mem_eof,
                                       on_write, on_meta, on_error, this);
  const bool ok = st == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
                  FLAC__stream_decoder_process_until_end_of_metadata(dec_) && channels_ > 0 &&
                  channels_ <= 8 && rate_ > 0 && bits_ >= 4 && bits_ <= 32;
  // A header read from a file cut short is not the file's.
  file().throw_if_cut();
  if (!ok) close();
  return ok;
}

// Whether the data end at `end` (a place in the whole stream: the stated
// count, or where the pieces end), read from the end: the last intact frame
// header there (nothing after it is a frame) starts the block that ends
// there, and its frame decodes without error.  The
// decoder's own seek to the last sample can read most of a file that has
// no seek table; this reads one frame.
bool FlacSource::last_frame_ends_at(int64_t end) {
  const FlacLastFrame last = flac_last_frame(data_, size_, numbering_block(this));
  const FlacFrameAt& h = last.head;
  const size_t at = last.at;
  if (h.first < 0 || parts_.place(at, h.first + h.block) != end ||
      !FLAC__stream_decoder_flush(dec_))
    return false;
  spill_.clear();
  spill_pos_ = 0;
  pos_ = static_cast<size_t>(at);
  next_ = -1;
  forget_damage();
  std::vector<float> buf(static_cast<size_t>(h.block) * channels_);
  dst_ = buf.data();
  dst_left_ = h.block;
  dst_done_ = 0;
  const uint64_t errors = errors_;
  const bool ok = FLAC__stream_decoder_process_single(dec_) && dst_done_ == h.block &&
                  next_ == end && errors_ == errors;
  dst_ = nullptr;
  dst_left_ = dst_done_ = 0;
  file().throw_if_cut();
  return ok;
}

// Checks the stated count from the end of the data, else by decoding its
// last frame, else counts the frames; the decoder is opened afresh at the
// start either way.
bool FlacSource::settle_total() {
  if (parts_.partial) {
    // A window's reading: its frames are listed, and the stream runs at
    // least as far as they reach (the decoder is still at the start).
    stated_ok_ = false;
    frames_ = parts_.end;
    return true;
  }
  const int64_t stated = frames_;
  std::vector<float> buf(static_cast<size_t>(4096) * channels_);
  // The stream info counts the samples of the stream a cut came from, and
  // of the first piece of a joined one: the decoder's seek follows it in
  // one piece (in the frames' numbers), never across pieces.
  const int64_t origin = parts_.origin();
  stated_ok_ = stated > 0 && parts_.single() && stated > origin &&
               (last_frame_ends_at(stated - origin) ||
                (seek(stated - origin - 1) && read_f32(buf.data(), 2) == 1));
  int64_t total = stated - origin;
  // A stream in pieces, or whose count is unknown or wrong, ends where its
  // frames do, as far as its last frame decodes there; seeks go to the
  // frames the search listed.  (A count of 0 had been found by a decode to
  // the end, and each seek had decoded from the start: 1-2 s for a window
  // of a 10-minute file written to a pipe.)
  const bool by_pieces = !stated_ok_ && parts_.end > 0 && !parts_.frames.empty() &&
                         last_frame_ends_at(parts_.end);
  if (by_pieces) total = parts_.end;
  // Where the count holds the decoder seeks by it; a frame list is kept
  // only where seeks go to it.
  if (!by_pieces) parts_.frames = {};
  if (!stated_ok_ && !by_pieces) {
    if (!open_decoder()) return false;
    total = 0;
    for (int64_t got; (got = read_f32(buf.data(), 4096)) > 0;) total += got;
  }
  if (!open_decoder()) return false;
  frames_ = total;
  return true;
}

bool FlacSource::open_path(const std::string& path, bool check_total) {
  close();
  if (!map_.map(path)) return false;
  return open_input(map_.data, map_.size, check_total);
}

bool FlacSource::open_mem(const uint8_t* data, size_t n, bool check_total) {
  close();
  return open_input(data, n, check_total);
}

bool FlacSource::open_mapped(const FileMap& fm, bool check_total) {
  close();
  outside_ = &fm;
  return open_input(fm.data, fm.size, check_total);
}

bool FlacSource::open_part_of(const FlacSource& whole) {
  close();
  outside_ = &whole.file();
  if (!open_input(whole.data_, whole.size_, false)) return false;
  frames_ = whole.frames_;
  stated_ok_ = whole.stated_ok_;
  parts_ = whole.parts_;
  return true;
}

bool FlacSource::open_input(const uint8_t* data, size_t n, bool check_total) {
  if (!data || n == 0) return false;
  // Taggers put ID3v2 and APEv2 tags in front of FLAC streams too; the
  // stream, and every position in it, starts after them.
  const size_t tag = front_tags_size(data, n);
  if (tag > 0 && tag + 4 <= n && std::memcmp(data + tag, "fLaC", 4) == 0) {
    data += tag;
    n -= tag;
  }
  data_ = data;
  size_ = n;
  bytes_ = n;
  stated_ok_ = true;
  block_fix_ = 0;
  layout_fix_ = false;
  // The marker is the one part of the header the decoder needs that the
  // stream info after it does not show again.
  marker_fix_ = n >= 4 && std::memcmp(data, "fLaC", 4) != 0 && flac_behind_damaged_marker(data, n);
  if (!open_decoder()) return false;
  // Frames of a fixed-size stream carry numbers, which the decoder turns
  // into positions with the stream info's block size, filling the holes
  // that leaves with silence (and it loses every frame after the first when
  // the stated minimum and maximum differ).  When the first frame shows the
  // stated sizes to be damaged, the decoder is shown the frames' own size.
  // Where the stream info states other channels or another sample size than
  // the frames hold, it is shown those of the frames (see
  // flac_restate_layout).
  FLAC__uint64 first = 0;
  if (n >= 22 && (marker_fix_ || std::memcmp(data, "fLaC", 4) == 0) &&
      FLAC__stream_decoder_get_decode_position(dec_, &first) && first < n) {
    const FlacFrameAt h = flac_frame_at(data + first, n - static_cast<size_t>(first), 0);
    const int64_t block = h.first >= 0 && h.fixed ? h.block : 0;
    if (block > 0 && block != stated_block_) block_fix_ = block;
    // The stream info is the first metadata block, its body from byte 8.
    if ((data[4] & 0x7F) == 0) {
      std::memcpy(layout_, data + 18, 4);
      layout_fix_ = flac_restate_layout(layout_, h);
    }
    if ((block_fix_ > 0 || layout_fix_) && !open_decoder()) return false;
  }
  // (The parts of a parallel decode take the whole reader's pieces,
  // open_part_of.)  A window needs the frames up to its end, a sample past
  // it for the rounding of its bounds.
  const double until_at = until_s_ * rate_;
  const int64_t until = until_s_ >= 0 && until_at < 0x1p60
                            ? static_cast<int64_t>(std::ceil(until_at)) + 2
                            : -1;
  if (check_total)
    parts_ = flac_layout(data, n, numbering_block(this), !serial_decode(), until);
  const bool ok = !check_total || settle_total();
  file().check_whole();
  return ok;
}

// Decodes from the start and drops `frame` frames.
bool FlacSource::skip_to(int64_t frame) {
  if (!open_decoder()) return false;
  std::vector<float> buf(static_cast<size_t>(4096) * channels_);
  int64_t left = frame;
  while (left > 0) {
    const int64_t got = read_f32(buf.data(), std::min<int64_t>(left, 4096));
    if (got <= 0) return false;
    left -= got;
  }
  return true;
}

// From the listed frame that holds `frame`: the decoder starts afresh at
// that frame and the samples before `frame` are dropped.
bool FlacSource::to_frame_of(int64_t frame) {
  const auto& fs = parts_.frames;
  auto it = std::upper_bound(fs.begin(), fs.end(), frame,
                             [](int64_t f, const StreamPieces::Frame& x) { return f < x.pos; });
  if (it == fs.begin() || !FLAC__stream_decoder_flush(dec_)) return skip_to(frame);
  --it;
  pos_ = static_cast<size_t>(it->at);
  next_ = it->pos;
  std::vector<float> buf(static_cast<size_t>(4096) * channels_);
  for (int64_t left = frame - it->pos; left > 0;) {
    const int64_t got = read_f32(buf.data(), std::min<int64_t>(left, 4096));
    if (got <= 0) return false;
    left -= got;
  }
  return true;
}

bool FlacSource::seek(int64_t frame) {
  if (!dec_ || frame < 0 || (frames_ > 0 && frame > frames_)) return false;
  spill_.clear();
  spill_pos_ = 0;
  dst_ = nullptr;
  dst_left_ = dst_done_ = 0;
  next_ = -1;
  forget_damage();
  if (!stated_ok_) {
    // The decoder's seek trusts the stated count, which is wrong here, and
    // the frames' numbers, which break between pieces.
    const int64_t total = frames_;
    const bool ok = parts_.frames.empty() ? skip_to(frame) : to_frame_of(frame);
    frames_ = total;
    return ok;
  }
  // The decoder seeks by the frames' own numbers.
  const int64_t origin = parts_.origin();
  if (frame == frames_ && frames_ > 0) {
    // At the end: nothing is left to decode; position past the last block.
    const bool at_end =
        FLAC__stream_decoder_seek_absolute(dec_, static_cast<FLAC__uint64>(frame - 1 + origin));
    file().throw_if_cut();
    return at_end && (spill_.clear(), spill_pos_ = 0, true);
  }
  const bool found =
      FLAC__stream_decoder_seek_absolute(dec_, static_cast<FLAC__uint64>(frame + origin));
  file().throw_if_cut();
  if (found) return true;
  // A seek that lands in damage (or follows an aborted decode) is done the
  // slow way.
  const int64_t total = frames_;
  const bool ok = skip_to(frame);
  frames_ = total;
  return ok;
}

int64_t FlacSource::read_f32(float* out, int64_t frames) {
  if (!dec_ || !out || frames <= 0) return 0;
  const int ch = channels_;
  int64_t done = 0;
  // Leftovers of the last block first.
  const int64_t have = static_cast<int64_t>(spill_.size() - spill_pos_) / ch;
  if (have > 0) {
    const int64_t k = std::min(have, frames);
    std::memcpy(out, spill_.data() + spill_pos_, static_cast<size_t>(k) * ch * sizeof(float));
    spill_pos_ += static_cast<size_t>(k) * ch;
    done = k;
  }
  if (spill_pos_ >= spill_.size()) {
    spill_.clear();
    spill_pos_ = 0;
  }
  dst_ = out;
  dst_done_ = done;
  dst_left_ = frames - done;
  while (dst_left_ > 0) {
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec_);
    // Damage just before the end may have hidden the last frames.
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM && fault_ && next_ >= 0)
      restart_ = frame_after_damage(this);
    if (restart_ == 0 &&
        (st == FLAC__STREAM_DECODER_END_OF_STREAM || st > FLAC__STREAM_DECODER_END_OF_STREAM))
      break;
    if (restart_ > 0) {
      // Back to an intact frame the decode passed over.
      if (!FLAC__stream_decoder_flush(dec_)) break;
      pos_ = static_cast<size_t>(restart_);
      resume_ = restart_;
      restart_ = 0;
      fault_ = false;
      continue;
    }
    FLAC__uint64 frame_at = 0;  // where the frame about to be read starts
    const bool known = FLAC__stream_decoder_get_decode_position(dec_, &frame_at);
    // The decoder takes a piece whose numbers jump ahead for frames lost
    // before it, and silences its first frame: it starts afresh there.
    if (known && frame_at != fresh_at_ && parts_.starts_part(frame_at)) {
      if (!FLAC__stream_decoder_flush(dec_)) break;
      pos_ = static_cast<size_t>(frame_at);
      fresh_at_ = frame_at;
      continue;
    }
    if (FLAC__stream_decoder_process_single(dec_) || restart_ > 0) continue;
    // A frame the decoder cannot parse (a damaged subframe header) stops it
    // for good: it searches again from the next frame sync past that
    // frame's start, and the hole the frame leaves is filled as a lost
    // frame's is.  Each search starts past the last one's start.
    if (!known || FLAC__stream_decoder_get_state(dec_) != FLAC__STREAM_DECODER_READ_FRAME) break;
    const uint64_t from = flac_next_sync(data_, size_, std::max<uint64_t>(frame_at, resume_) + 1);
    if (from >= size_ || !FLAC__stream_decoder_flush(dec_)) break;
    pos_ = static_cast<size_t>(from);
    resume_ = from;
  }
  done = dst_done_;
  dst_ = nullptr;
  dst_left_ = dst_done_ = 0;
  file().throw_if_cut();
  return done;
}

}  // namespace orvane::audio
