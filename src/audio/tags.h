// Metadata tags and one cover picture of a file on disk or in memory,
// through TagLib's property map and each format's own picture storage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvane::audio {

// One picture; empty `data` means the file has none.
struct CoverArt {
  std::vector<uint8_t> data;
  std::string mime;
  std::string description;
};

using TagMap = std::map<std::string, std::string>;

// Keys come back lower-cased, several values of one key joined with "; ";
// keys whose values are all empty are left out.
TagMap read_tags(const std::string& path);
TagMap read_tags_mem(const uint8_t* data, size_t size);

// Keys are upper-cased; an empty value erases the key, any other value
// replaces all of its values.  The path variant rewrites the file through a
// temporary copy renamed over it, so a failed save leaves the file as it was.
void write_tags(const std::string& path, const TagMap& tags);
std::vector<uint8_t> write_tags_mem(const uint8_t* data, size_t size, const TagMap& tags);

// The first front cover, else the first picture, else an empty CoverArt.
CoverArt read_cover(const std::string& path);
CoverArt read_cover_mem(const uint8_t* data, size_t size);

// A non-empty image becomes the file's only picture, a front cover; an empty
// one removes every picture.
void write_cover(const std::string& path, const uint8_t* image, size_t image_size,
                 const std::string& mime, const std::string& description);
std::vector<uint8_t> write_cover_mem(const uint8_t* data, size_t size, const uint8_t* image,
                                     size_t image_size, const std::string& mime,
                                     const std::string& description);

}  // namespace orvane::audio
