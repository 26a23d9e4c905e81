#include "audio/container_probe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane::audio {
namespace {

// Demuxers of bare frames of one codec: their guess is what the caller's
// own look for frames decides.
bool bare_frames_demuxer_name(const char* name) {
  static const char* const kBare[] = {"mp3", "aac", "ac3", "eac3", "loas", "truehd", "mlp"};
  for (const char* b : kBare)
    if (std::strcmp(name, b) == 0) return true;
  return false;
}

// The demuxer FFmpeg's probe names surely, null where it names none.
const AVInputFormat* sure_guess(const uint8_t* d, size_t n, size_t limit) {
  if (!d || n == 0) return nullptr;
  const size_t most = std::min(n, limit);
  std::vector<uint8_t> buf;
  for (size_t size = std::min<size_t>(2048, most);; size = std::min(size * 2, most)) {
    // The probe reads past the bytes it is given: they end in zeros.
    buf.assign(size + AVPROBE_PADDING_SIZE, 0);
    std::memcpy(buf.data(), d, size);
    AVProbeData pd{};
    pd.filename = "";
    pd.buf = buf.data();
    pd.buf_size = static_cast<int>(size);
    int score = 0;
    const AVInputFormat* f = av_probe_input_format3(&pd, 1, &score);
    if (f && score > AVPROBE_SCORE_RETRY) return f;
    if (size >= most) return nullptr;
  }
}

}  // namespace

bool probe_names_container(const uint8_t* d, size_t n, size_t limit) {
  const AVInputFormat* f = sure_guess(d, n, limit);
  return f && !bare_frames_demuxer_name(f->name);
}

bool probe_names_format(const uint8_t* d, size_t n, size_t limit) {
  return sure_guess(d, n, limit) != nullptr;
}

}  // namespace orvane::audio
