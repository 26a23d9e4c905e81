/*
 * Remembers recent frame searches in a small table that the whole process shares under one mutex.
 * A call builds its key from fstat and its own arguments, and a miss runs the search and stores a
 * copy over the least recently used entry.
 */
#include "audio/decode/flac_pieces_cache.h"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <utility>

#include "audio/decode/flac_pieces.h"
#include "audio/file_map.h"

namespace orvane::audio {
namespace {

// `parallel` is left out of the key: it changes how the search runs, not what it finds.
struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  size_t offset = 0;      // where the stream's bytes begin in the file
  size_t bytes = 0;       // and how many they are
  int64_t block = 0;      // the block size numbering its frames
  bool operator==(const Version& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && offset == o.offset && bytes == o.bytes &&
           block == o.block;
  }
};

struct Entry {
  Version v;
  StreamPieces pieces;
  uint64_t used = 0;  // 0: empty
};

// A few files: those a program works on at one time.
constexpr size_t kKept = 8;
std::mutex g_mu;
std::array<Entry, kKept> g_kept;
// Incremented before use, so the first stamp is 1 and 0 still marks an empty entry.
uint64_t g_clock = 0;

}  // namespace

StreamPieces flac_file_pieces(int fd, size_t offset, const uint8_t* d, size_t n,
                              int64_t fixed_block, bool parallel) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return flac_pieces(d, n, fixed_block, parallel);
  // Taken before the search, so a reading is filed under the state the file had when it began.
  const Version v{st.st_dev,  st.st_ino, st.st_size, st.st_mtim,
                  st.st_ctim, offset,    n,          fixed_block};
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (Entry& e : g_kept)
      if (e.used && e.v == v) {
        e.used = ++g_clock;
        return e.pieces;
      }
  }
  // The lock is released here, so a long search holds up no other caller; two threads missing on
  // one key both search.
  StreamPieces p = flac_pieces(d, n, fixed_block, parallel);
  if (FileMap::cut_at(d)) return p;
  std::lock_guard<std::mutex> lock(g_mu);
  Entry* slot = &g_kept[0];
  // Empty entries go first: with stamps 5, 3, 0, 0 the third is taken.
  for (Entry& e : g_kept)
    if (e.used < slot->used) slot = &e;
  *slot = Entry{v, p, ++g_clock};
  return p;
}

}  // namespace orvane::audio
