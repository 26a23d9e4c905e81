#include "audio/container_probe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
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

// The demuxer FFmpeg's probe guesses given the first `limit` bytes at once,
// with its score; null where it guesses none.  (FFmpeg probes in rounds of
// growing size; a container is named at the first, and the rounds only
// cost.)
const AVInputFormat* guess(const uint8_t* d, size_t n, size_t limit, int* score) {
  *score = 0;
  if (!d || n == 0) return nullptr;
  const size_t size = std::min(n, limit);
  // The probe reads past the bytes it is given: they end in zeros.
  std::vector<uint8_t> buf(size + AVPROBE_PADDING_SIZE, 0);
  std::memcpy(buf.data(), d, size);
  AVProbeData pd{};
  pd.filename = "";
  pd.buf = buf.data();
  pd.buf_size = static_cast<int>(size);
  return av_probe_input_format3(&pd, 1, score);
}

const AVInputFormat* sure_guess(const uint8_t* d, size_t n, size_t limit) {
  int score = 0;
  const AVInputFormat* f = guess(d, n, limit, &score);
  return f && score > AVPROBE_SCORE_RETRY ? f : nullptr;
}

// The last few answers, by the bytes probed: one read of a file sniffs it
// several times over (the route, then the stream's start for FFmpeg), and a
// probe runs every demuxer's (0.3 ms).
class Answers {
 public:
  // -1 where the bytes were not probed lately.
  int find(uint64_t key, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : entries_)
      if (e.size == size && e.key == key) return e.named;
    return -1;
  }
  void add(uint64_t key, size_t size, bool named) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[next_] = {key, size, named};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    uint64_t key = 0;
    size_t size = 0;
    int named = -1;
  };
  std::mutex mu_;
  std::array<Entry, 8> entries_{};
  size_t next_ = 0;
};

}  // namespace

bool probe_names_container(const uint8_t* d, size_t n, size_t limit) {
  static Answers answers;
  const size_t size = std::min(n, limit);
  if (!d || size == 0) return false;
  const uint64_t key =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(d), size));
  const int known = answers.find(key, size);
  if (known >= 0) return known == 1;
  const AVInputFormat* f = sure_guess(d, n, limit);
  const bool named = f && !bare_frames_demuxer_name(f->name);
  answers.add(key, size, named);
  return named;
}

bool probe_names_format(const uint8_t* d, size_t n, size_t limit) {
  return sure_guess(d, n, limit) != nullptr;
}

bool probe_guesses_format(const uint8_t* d, size_t n, size_t limit) {
  int score = 0;
  return guess(d, n, limit, &score) != nullptr && score > 0;
}

}  // namespace orvane::audio
