#include "audio/decode/open_failure.h"

#include <cstring>

#include "audio/container_probe.h"
#include "audio/decode/mp3_parts.h"
#include "audio/file_map.h"
#include "audio/frame_runs.h"

namespace orvane::audio {

std::string open_failure_reason(Format fmt, const uint8_t* d, size_t n) {
  if (!d) return {};
  if (fmt == Format::Mp3 && mp3_stream_end(d, n) == 0)
    return ": no MPEG audio frames follow each other within " +
           std::to_string(kMaxJunk >> 20) + " MiB of the start";
  // Nothing FFmpeg knows at the start, and no frames the look behind junk
  // finds: junk longer than it looks through, or no audio at all.
  if (fmt == Format::Other && stream_front(d, n) == 0 && !probe_names_format(d, n, kMaxJunk))
    return ": FFmpeg's probe knows no format in it, and no run of MPEG audio, ADTS or AC-3 "
           "frames begins within " +
           std::to_string(kMaxJunk >> 20) + " MiB of the start";
  if (fmt == Format::Flac) {
    // The stream info leads the metadata: 34 bytes whose 20-bit sample rate
    // begins at its byte 10.
    const size_t p = front_tags_size(d, n) + 4;
    if (p + 4 + 13 <= n && (d[p] & 0x7F) == 0) {
      const uint8_t* si = d + p + 4;
      const uint32_t rate = uint32_t{si[10]} << 12 | uint32_t{si[11]} << 4 | si[12] >> 4;
      if (rate == 0) return ": its stream info states a sample rate of 0";
    }
  }
  return {};
}

std::string open_failure_reason(const std::string& path) {
  FileMap fm;
  if (!fm.map(path)) return {};
  return open_failure_reason(read_route(sniff_buf(fm.data, fm.size), fm.data, fm.size), fm.data,
                             fm.size);
}

}  // namespace orvane::audio
