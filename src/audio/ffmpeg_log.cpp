#include "audio/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstring>

namespace orvane::audio {
namespace {

// The last error line of this thread (a decode's failure follows the line
// that explains it; the lines before are mostly its echoes).
thread_local std::string t_last_line;

void keep_line(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  va_copy(copy, vl);
  const int n = av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  if (n <= 0) return;
  std::string text(line, std::strlen(line));
  // "[flac @ 0x5558...] ": the context's address says nothing to a reader.
  const size_t at = text.find(" @ 0x");
  const size_t close = at == std::string::npos ? at : text.find(']', at);
  if (close != std::string::npos) text.erase(at, close - at);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (!text.empty()) t_last_line = std::move(text);
}

}  // namespace

void keep_ffmpeg_log() {
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(keep_line);
}

void clear_ffmpeg_log() { t_last_line.clear(); }

std::string ffmpeg_log_reason() {
  return t_last_line.empty() ? std::string() : "; FFmpeg: " + t_last_line;
}

}  // namespace orvane::audio
