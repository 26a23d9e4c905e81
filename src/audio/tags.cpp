/*
 * Reads and edits text tags and a cover picture through TagLib, for a file on disk or a buffer in
 * memory. Each public function hands a worker that takes a FileRef to a helper that opens the
 * file, so the path and memory variants share one worker. Reads by path let TagLib open the file
 * itself. Edits run on an in-memory copy in both variants: the worker changes the tags and saves
 * into the stream, and the resulting bytes are either returned or put in place of the file.
 */
#include "audio/tags.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/fileref.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include "audio/encode/temp_file.h"
#include "audio/error.h"
#include "audio/file_map.h"
#include "audio/path_check.h"
#include "audio/tags_pictures.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("tags", msg); }

// TagLib's lengths are 32-bit.
constexpr size_t kMaxTagLibBytes = 0xFFFFFFFFu;

// What one call has opened: the file reference is declared after the stream
// it reads, so it is destroyed first.
struct TagFile {
  // Set only for in-memory files. It stays null after open_path, so bytes() must not be called
  // then.
  std::unique_ptr<TagLib::ByteVectorStream> stream;
  TagLib::FileRef f;

  // Copies the stream as it stands, so it shows an edit only after the FileRef has been saved.
  std::vector<uint8_t> bytes() const {
    const TagLib::ByteVector* d = stream->data();
    const auto* p = reinterpret_cast<const uint8_t*>(d->data());
    return std::vector<uint8_t>(p, p + d->size());
  }
};

// `shown` is the name used in the error message.
void open_path(TagFile& t, const std::string& path, const std::string& shown) {
  check_input_path(path);
  t.f = TagLib::FileRef(path.c_str(), true, TagLib::AudioProperties::Average);
  if (t.f.isNull()) fail("cannot open " + shown);
}

void open_mem(TagFile& t, const uint8_t* data, size_t size) {
  // Tested before the cast to unsigned, which would wrap: a size of 2^32 + 10 would become 10.
  if (size > kMaxTagLibBytes) fail("buffer of 4 GiB or more is not supported");
  TagLib::ByteVector v(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
  t.stream = std::make_unique<TagLib::ByteVectorStream>(v);
  t.f = TagLib::FileRef(t.stream.get(), true, TagLib::AudioProperties::Average);
  if (t.f.isNull()) fail("cannot read tags from buffer (unrecognised format)");
}

// Runs `use` on the file at `path`, or on an in-memory file, and returns its result.
template <class Use>
auto on_path(const std::string& path, const Use& use) {
  // The open file lasts only for this call, so `use` must return something that owns its data, as
  // TagMap and CoverArt do.
  TagFile t;
  open_path(t, path, path);
  return use(t.f);
}

template <class Use>
auto on_mem(const uint8_t* data, size_t size, const Use& use) {
  TagFile t;
  open_mem(t, data, size);
  return use(t.f);
}

// Runs `edit` on an in-memory file and returns the edited file's bytes.
template <class Edit>
std::vector<uint8_t> edit_mem(const uint8_t* data, size_t size, const Edit& edit) {
  TagFile t;
  open_mem(t, data, size);
  // The edit must end in save(), as both workers used here do; otherwise the input bytes come back
  // unchanged.
  edit(t.f);
  return t.bytes();
}

TagMap read_tags_ref(TagLib::FileRef& f) {
  TagMap out;
  const TagLib::PropertyMap props = f.file()->properties();
  for (const auto& kv : props) {
    std::string key = kv.first.to8Bit(true);
    // The cast keeps the argument in the range tolower accepts, since UTF-8 bytes above 0x7F are
    // negative in a signed char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value;
    for (const TagLib::String& v : kv.second) {
      // The separator is added only once there is text before it: "A" and "B" give "A; B", while
      // an empty first value leaves no leading separator.
      if (!value.empty()) value += "; ";
      value += v.to8Bit(true);
    }
    if (!value.empty()) out[key] = value;
  }
  return out;
}

void write_tags_ref(TagLib::FileRef& f, const TagMap& tags) {
  // Starts from the tags already in the file, because setProperties works on the whole set and
  // would drop keys missing from the map. Only the keys named in `tags` change.
  TagLib::PropertyMap props = f.file()->properties();
  for (const auto& kv : tags) {
    std::string key = kv.first;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const TagLib::String k(key, TagLib::String::UTF8);
    if (kv.second.empty())
      props.erase(k);
    else
      props.replace(k, TagLib::StringList(TagLib::String(kv.second, TagLib::String::UTF8)));
  }
  f.file()->setProperties(props);
  if (!f.save()) fail("cannot save tags");
}

CoverArt read_cover_ref(TagLib::FileRef& f) {
  const std::vector<PictureEntry> pics = read_pictures(f.file());
  CoverArt out;
  if (pics.empty()) return out;
  // The first picture is the fallback; the loop replaces it with the first front cover. For a back
  // cover followed by a front cover, the second is returned.
  const PictureEntry* pick = &pics.front();
  for (const PictureEntry& p : pics)
    if (p.type == "Front Cover") {
      pick = &p;
      break;
    }
  const auto* d = reinterpret_cast<const uint8_t*>(pick->data.data());
  out.data.assign(d, d + pick->data.size());
  out.mime = pick->mime;
  out.description = pick->description;
  return out;
}

void write_cover_ref(TagLib::FileRef& f, const uint8_t* image, size_t image_size,
                     const std::string& mime, const std::string& description) {
  // Like the buffer limit, this must come before the size is narrowed to unsigned.
  if (image_size > kMaxTagLibBytes) fail("picture of 4 GiB or more is not supported");
  // Left empty for an empty image, which makes write_pictures clear the existing pictures and add
  // none.
  std::vector<PictureEntry> pics;
  if (image_size > 0)
    pics.push_back({TagLib::ByteVector(reinterpret_cast<const char*>(image),
                                       static_cast<unsigned>(image_size)),
                    mime, "Front Cover", description});
  // This stops before save(), so a format without picture support gets no write at all.
  if (!write_pictures(f.file(), pics)) fail("this format cannot store pictures");
  if (!f.save()) fail("cannot save cover");
}

// Edits the file in memory and writes the result under a temporary name
// beside it, renamed over it only once every byte is written: a failed
// edit, a full disk or a size limit leaves the original as it was.  The
// tag library's own file writes are never used, since they do not report
// a short write.
void rewrite_path(const std::string& path, const std::function<void(TagLib::FileRef&)>& body) {
  check_input_path(path);
  FileMap fm;
  if (!fm.map(path)) fail("cannot open " + path);
  if (fm.size > kMaxTagLibBytes) fail("cannot open " + path + ": files of 4 GiB or more are not supported");
  std::vector<uint8_t> bytes;
  {
    // The scope frees the stream and the tag objects before any output is written; only `bytes`
    // outlives it.
    TagFile t;
    // Copies the mapping, so the edit changes this memory and not the file on disk.
    TagLib::ByteVector v(reinterpret_cast<const char*>(fm.data), static_cast<unsigned>(fm.size));
    // A file cut short under the copy would be written back with zeros in
    // place of what it lost.
    fm.check_whole();
    t.stream = std::make_unique<TagLib::ByteVectorStream>(v);
    t.f = TagLib::FileRef(t.stream.get(), true, TagLib::AudioProperties::Average);
    if (t.f.isNull()) fail("cannot open " + path);
    body(t.f);
    bytes = t.bytes();
  }
  TempFile tmp;
  // The reason given by the temporary file is preferred; errno is the fallback when that is empty.
  if (!tmp.create(path))
    fail("cannot write " + path + ": " +
         (tmp.reason().empty() ? std::string(std::strerror(errno)) : tmp.reason()));
  struct stat st;
  // Even after a successful write, the size on disk must equal the byte count before the original
  // may be replaced.
  if (!tmp.write_all(bytes.data(), bytes.size()) || ::fstat(tmp.fd(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) != bytes.size()) {
    // Saved first, because the calls made by discard() can change errno.
    const int err = errno;
    tmp.discard();
    fail("cannot write " + path + ": " + std::strerror(err));
  }
  if (!tmp.commit()) fail("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

TagMap read_tags(const std::string& path) { return on_path(path, read_tags_ref); }

TagMap read_tags_mem(const uint8_t* data, size_t size) {
  return on_mem(data, size, read_tags_ref);
}

void write_tags(const std::string& path, const TagMap& tags) {
  // Capturing by reference is fine here: rewrite_path runs the lambda before it returns.
  rewrite_path(path, [&](TagLib::FileRef& f) { write_tags_ref(f, tags); });
}

std::vector<uint8_t> write_tags_mem(const uint8_t* data, size_t size, const TagMap& tags) {
  return edit_mem(data, size, [&](TagLib::FileRef& f) { write_tags_ref(f, tags); });
}

CoverArt read_cover(const std::string& path) { return on_path(path, read_cover_ref); }

CoverArt read_cover_mem(const uint8_t* data, size_t size) {
  return on_mem(data, size, read_cover_ref);
}

void write_cover(const std::string& path, const uint8_t* image, size_t image_size,
                 const std::string& mime, const std::string& description) {
  rewrite_path(path, [&](TagLib::FileRef& f) {
    write_cover_ref(f, image, image_size, mime, description);
  });
}

std::vector<uint8_t> write_cover_mem(const uint8_t* data, size_t size, const uint8_t* image,
                                     size_t image_size, const std::string& mime,
                                     const std::string& description) {
  return edit_mem(data, size, [&](TagLib::FileRef& f) {
    write_cover_ref(f, image, image_size, mime, description);
  });
}

}  // namespace orvane::audio
