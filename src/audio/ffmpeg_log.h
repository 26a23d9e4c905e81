// FFmpeg's log, kept instead of printed: a library prints nothing on the
// files it reads, and where it cannot read one, its error says why in
// FFmpeg's own words.  The lines FFmpeg logs at its error level are kept
// per thread, the last few, for the calling thread's next failure.
#pragma once
#include <string>

namespace orvane::audio {

// Sets FFmpeg's log level to errors only and takes its lines (once per
// process; the module does so when it is loaded).
void keep_ffmpeg_log();

// Forgets the lines this thread has kept: a call that reads an input
// starts with none, so that a failure carries only its own.
void clear_ffmpeg_log();

// "; FFmpeg: " and the last error line FFmpeg logged on this thread since
// it was last cleared; empty where it logged none.
std::string ffmpeg_log_reason();

}  // namespace orvane::audio
