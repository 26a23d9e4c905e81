// A stream decoded part by part, each part alone (a joined MP3 stream read
// by FFmpeg): the parts put one after the other in the first part's layout
// (PartConvert), and the window a load asks for cut from the whole, so that
// the parts and the length are those of the built-in reader of the stream.
#pragma once
#include <vector>

#include "audio/buffer.h"

namespace orvane::audio {

// `parts` in order; a part without channels (nothing decoded) is left out.
// The window is FFmpeg's road's: both ends at the frame nearest their time,
// a negative offset the start with the duration counted from it.  Fails as
// PartConvert does where a part cannot take the first one's layout.
DecodedAudio join_parts(std::vector<DecodedAudio> parts, double offset_s, double duration_s);

}  // namespace orvane::audio
