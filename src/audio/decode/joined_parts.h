// A stream decoded part by part, each part alone (a joined MP3 stream read
// by FFmpeg): the parts put one after the other in the first part's layout
// (PartConvert), and of them only the window a load asks for kept, so that
// the parts and the length are those of the built-in reader of the stream.
#pragma once
#include <cstdint>
#include <memory>

#include "audio/buffer.h"
#include "audio/decode/part_convert.h"

namespace orvane::audio {

class JoinedWindow {
 public:
  // The window is FFmpeg's road's: both ends at the frame nearest their
  // time, a negative offset the start with the duration counted from it.
  JoinedWindow(double offset_s, double duration_s)
      : offset_s_(offset_s), duration_s_(duration_s) {}

  // Appends the next part (a part without channels, nothing decoded, is left
  // out); false once the window is whole, so that no later part is needed.
  // Fails as PartConvert does where a part cannot take the first one's
  // layout.
  bool add(DecodedAudio part);
  DecodedAudio take();

 private:
  double offset_s_, duration_s_;
  std::unique_ptr<PartConvert> conv_;
  int64_t at_ = 0;                  // frames of the joined stream so far
  int64_t from_ = 0, to_ = 0;       // the window, in frames
  DecodedAudio out_;
};

}  // namespace orvane::audio
