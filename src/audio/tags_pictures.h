// One picture list over the formats' own picture storage: ID3v2 APIC frames
// (MPEG, WAV, AIFF, TrueAudio), FLAC picture blocks, Xiph comment pictures
// (Ogg Vorbis, Opus, Speex, Ogg FLAC), MP4 "covr", ASF "WM/Picture" and APE
// "COVER ART (FRONT)"/"COVER ART (BACK)" items.
#pragma once
#include <string>
#include <vector>

#include <taglib/tbytevector.h>

namespace TagLib {
class File;
}

namespace orvane::audio {

struct PictureEntry {
  TagLib::ByteVector data;
  std::string mime;
  std::string type;  // "Front Cover", "Back Cover", ... ("" when unknown)
  std::string description;
};

// The file's pictures in stored order.
std::vector<PictureEntry> read_pictures(TagLib::File* file);
// Replaces every picture of the file; false when the format cannot store
// pictures.
bool write_pictures(TagLib::File* file, const std::vector<PictureEntry>& pictures);

}  // namespace orvane::audio
