/*
 * Moves embedded pictures between a TagLib file and one neutral list whose entries hold image
 * bytes, MIME type, role name and description. The two functions at the end find the file's
 * concrete class by dynamic casts and pass its tag to the reader or writer for that kind of
 * storage. Writers replace: they clear the picture storage they handle, then add the list, so an
 * empty list removes pictures. Changes stay in TagLib's objects until the caller saves the file.
 * Some formats store no role, MIME type or description, so an entry may read back different from
 * what was written.
 */
#include "audio/tags_pictures.h"

#include <cstring>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

namespace orvane::audio {
namespace {

using TagLib::ByteVector;
using TagLib::String;

// The picture roles shared by ID3v2, FLAC and ASF, by their numbers.
const char* const kTypeNames[] = {
    "Other", "File Icon", "Other File Icon", "Front Cover", "Back Cover", "Leaflet Page",
    "Media", "Lead Artist", "Artist", "Conductor", "Band", "Composer", "Lyricist",
    "Recording Location", "During Recording", "During Performance", "Movie Screen Capture",
    "Coloured Fish", "Illustration", "Band Logo", "Publisher Logo"};
// Derived from the table: its 21 names cover the numbers 0 to 20. A name's position is its stored
// number, so entries must not be reordered.
constexpr int kNumTypes = sizeof(kTypeNames) / sizeof(kTypeNames[0]);
// Must stay the index of "Front Cover" in the table.
constexpr int kFrontCover = 3;

// A number outside the table gives an empty name, which type_number would turn into a front cover
// on writing.
std::string type_name(int t) { return t >= 0 && t < kNumTypes ? kTypeNames[t] : ""; }
// The match is exact, including case: "Artist" gives 8, while "artist" or an empty name falls back
// to 3, the front cover.
int type_number(const std::string& name) {
  for (int i = 0; i < kNumTypes; ++i)
    if (name == kTypeNames[i]) return i;
  return kFrontCover;
}

// The flag asks for UTF-8; without it TagLib gives Latin-1, which cannot hold every character.
std::string utf8(const String& s) { return s.to8Bit(true); }
String from_utf8(const std::string& s) { return String(s, String::UTF8); }

// Formats that keep no MIME type (MP4 with an unknown format, APE items)
// report the one the image's own signature gives.
std::string sniff_image_mime(const ByteVector& d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  const size_t n = d.size();
  // Each test checks the length before it looks at the bytes, so empty or very short data falls
  // through to the empty result.
  if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "image/jpeg";
  if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  if (n >= 4 && std::memcmp(p, "GIF8", 4) == 0) return "image/gif";
  if (n >= 2 && p[0] == 'B' && p[1] == 'M') return "image/bmp";
  return "";
}

// ---- ID3v2 APIC -----------------------------------------------------------

void read_id3v2(TagLib::ID3v2::Tag* tag, std::vector<PictureEntry>& out) {
  if (!tag) return;
  for (TagLib::ID3v2::Frame* f : tag->frameList("APIC")) {
    // The list holds base-class frames, so one that is not an attached picture gives null here and
    // is skipped.
    auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
    if (!apic) continue;
    out.push_back({apic->picture(), utf8(apic->mimeType()), type_name(apic->type()),
                   utf8(apic->description())});
  }
}

void write_id3v2(TagLib::ID3v2::Tag* tag, const std::vector<PictureEntry>& pics) {
  tag->removeFrames("APIC");
  for (const PictureEntry& p : pics) {
    // addFrame hands the frame to the tag, which deletes it later, so it must not be deleted here.
    auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
    // Lets the description keep characters outside Latin-1, the default encoding of a new frame.
    apic->setTextEncoding(String::UTF8);
    apic->setPicture(p.data);
    apic->setMimeType(from_utf8(p.mime));
    apic->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(type_number(p.type)));
    apic->setDescription(from_utf8(p.description));
    tag->addFrame(apic);
  }
}

// ---- FLAC picture blocks (FLAC files and Xiph comments) --------------------

void read_flac_list(const TagLib::List<TagLib::FLAC::Picture*>& list,
                    std::vector<PictureEntry>& out) {
  for (TagLib::FLAC::Picture* p : list)
    out.push_back({p->data(), utf8(p->mimeType()), type_name(p->type()),
                   utf8(p->description())});
}

// The caller must pass the result to one addPicture call, which takes ownership of it.
TagLib::FLAC::Picture* make_flac_picture(const PictureEntry& p) {
  auto* pic = new TagLib::FLAC::Picture;
  pic->setData(p.data);
  pic->setMimeType(from_utf8(p.mime));
  pic->setType(static_cast<TagLib::FLAC::Picture::Type>(type_number(p.type)));
  pic->setDescription(from_utf8(p.description));
  return pic;
}

void write_xiph(TagLib::Ogg::XiphComment* xc, const std::vector<PictureEntry>& pics) {
  // Needed because addPicture appends: without it the old pictures would stay beside the new ones.
  xc->removeAllPictures();
  for (const PictureEntry& p : pics) xc->addPicture(make_flac_picture(p));
}

// ---- MP4 covr ---------------------------------------------------------------

void read_mp4(TagLib::MP4::Tag* tag, std::vector<PictureEntry>& out) {
  if (!tag || !tag->contains("covr")) return;
  for (const TagLib::MP4::CoverArt& c : tag->item("covr").toCoverArtList()) {
    std::string mime;
    // covr stores a format code instead of MIME text, so the type is rebuilt from the code, or
    // from the image bytes if the code is none of these four.
    switch (c.format()) {
      case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
      case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
      case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
      case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
      default: mime = sniff_image_mime(c.data()); break;
    }
    // covr items carry no role or description, so each one is reported as a front cover, whatever
    // role it was written with.
    out.push_back({c.data(), mime, "Front Cover", ""});
  }
}

void write_mp4(TagLib::MP4::Tag* tag, const std::vector<PictureEntry>& pics) {
  // Without this branch an empty list would be stored as a covr item instead of removing it.
  if (pics.empty()) {
    tag->removeItem("covr");
    return;
  }
  TagLib::MP4::CoverArtList list;
  for (const PictureEntry& p : pics) {
    const std::string m = p.mime.empty() ? sniff_image_mime(p.data) : p.mime;
    // A type outside these four, such as image/webp, is stored as Unknown. On reading, read_mp4
    // then sniffs the bytes, and for WebP that gives an empty MIME type.
    TagLib::MP4::CoverArt::Format f = TagLib::MP4::CoverArt::Unknown;
    if (m == "image/jpeg" || m == "image/jpg") f = TagLib::MP4::CoverArt::JPEG;
    else if (m == "image/png") f = TagLib::MP4::CoverArt::PNG;
    else if (m == "image/bmp") f = TagLib::MP4::CoverArt::BMP;
    else if (m == "image/gif") f = TagLib::MP4::CoverArt::GIF;
    list.append(TagLib::MP4::CoverArt(f, p.data));
  }
  tag->setItem("covr", TagLib::MP4::Item(list));
}

// ---- ASF WM/Picture ---------------------------------------------------------

void read_asf(TagLib::ASF::Tag* tag, std::vector<PictureEntry>& out) {
  if (!tag) return;
  for (const TagLib::ASF::Attribute& a : tag->attribute("WM/Picture")) {
    const TagLib::ASF::Picture p = a.toPicture();
    // An attribute that does not parse as a picture is left out, and the rest are still read.
    if (!p.isValid()) continue;
    out.push_back({p.picture(), utf8(p.mimeType()), type_name(p.type()), utf8(p.description())});
  }
}

void write_asf(TagLib::ASF::Tag* tag, const std::vector<PictureEntry>& pics) {
  tag->removeItem("WM/Picture");
  for (const PictureEntry& e : pics) {
    TagLib::ASF::Picture p;
    p.setPicture(e.data);
    p.setMimeType(from_utf8(e.mime));
    p.setType(static_cast<TagLib::ASF::Picture::Type>(type_number(e.type)));
    p.setDescription(from_utf8(e.description));
    // addAttribute appends under the same name, so several pictures can sit side by side; that is
    // why the old ones are removed first.
    tag->addAttribute("WM/Picture", TagLib::ASF::Attribute(p));
  }
}

// ---- APE cover items ----------------------------------------------------------
// Binary items: the description, a NUL, then the image.

const char* const kApeFront = "COVER ART (FRONT)";
// Both keys are upper case because TagLib keeps APE item keys that way and read_ape looks them up
// directly in its map.
const char* const kApeBack = "COVER ART (BACK)";

void read_ape(TagLib::APE::Tag* tag, std::vector<PictureEntry>& out) {
  if (!tag) return;
  const auto& items = tag->itemListMap();
  // The fixed order puts the front cover first, whatever the order in the file.
  for (const char* key : {kApeFront, kApeBack}) {
    auto it = items.find(key);
    if (it == items.end() || it->second.type() != TagLib::APE::Item::Binary) continue;
    const ByteVector raw = it->second.binaryData();
    // Only the first NUL separates, as the image may contain more. With the description "Cover" it
    // is at index 5 and the image starts at 6. An item without a NUL is skipped.
    const int nul = raw.find('\0');
    if (nul < 0) continue;
    const ByteVector img = raw.mid(static_cast<unsigned>(nul) + 1);
    // This compares pointers, not text, which works because `key` is one of the two constants in
    // the loop's list.
    out.push_back({img, sniff_image_mime(img), key == kApeFront ? "Front Cover" : "Back Cover",
                   utf8(String(raw.mid(0, static_cast<unsigned>(nul)), String::UTF8))});
  }
}

void write_ape(TagLib::APE::Tag* tag, const std::vector<PictureEntry>& pics) {
  tag->removeItem(kApeFront);
  tag->removeItem(kApeBack);
  for (const PictureEntry& p : pics) {
    // APE has just these two slots here, so any role other than "Back Cover" goes to the front one
    // and reads back as "Front Cover".
    const char* key = p.type == "Back Cover" ? kApeBack : kApeFront;
    // Both items were removed above, so a key found here came from an earlier entry of this list:
    // the first picture for a slot wins.
    if (tag->itemListMap().contains(key)) continue;  // one picture per role
    ByteVector raw = from_utf8(p.description).data(String::UTF8);
    // The encoded description has no terminator of its own, and read_ape needs the NUL to find the
    // image.
    raw.append('\0');
    raw.append(p.data);
    // The last argument marks the item as binary; read_ape ignores items of other types.
    tag->setItem(key, TagLib::APE::Item(key, raw, true));
  }
}

// Returns the comment if the file is of class F, and null otherwise, so any_xiph can try one class
// after another.
template <class F>
TagLib::Ogg::XiphComment* xiph_of(TagLib::File* f) {
  if (auto* v = dynamic_cast<F*>(f)) return v->tag();
  return nullptr;
}

// Ogg FLAC belongs here because its pictures are in the Xiph comment, while a native FLAC file
// holds them itself.
TagLib::Ogg::XiphComment* any_xiph(TagLib::File* f) {
  if (auto* x = xiph_of<TagLib::Ogg::Vorbis::File>(f)) return x;
  if (auto* x = xiph_of<TagLib::Ogg::Opus::File>(f)) return x;
  if (auto* x = xiph_of<TagLib::Ogg::Speex::File>(f)) return x;
  if (auto* x = xiph_of<TagLib::Ogg::FLAC::File>(f)) return x;
  return nullptr;
}

}  // namespace

// A file class not listed gives an empty list, the same answer as a file without pictures.
std::vector<PictureEntry> read_pictures(TagLib::File* f) {
  std::vector<PictureEntry> out;
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
    if (m->hasID3v2Tag()) read_id3v2(m->ID3v2Tag(), out);
  } else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
    read_id3v2(w->ID3v2Tag(), out);
  } else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) {
    read_id3v2(a->tag(), out);
  } else if (auto* t = dynamic_cast<TagLib::TrueAudio::File*>(f)) {
    if (t->hasID3v2Tag()) read_id3v2(t->ID3v2Tag(), out);
  } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
    read_flac_list(fl->pictureList(), out);
  } else if (auto* x = any_xiph(f)) {
    read_flac_list(x->pictureList(), out);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    read_mp4(mp4->tag(), out);
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    read_asf(asf->tag(), out);
  } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(f)) {
    if (ape->hasAPETag()) read_ape(ape->APETag(), out);
  } else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(f)) {
    if (wv->hasAPETag()) read_ape(wv->APETag(), out);
  } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(f)) {
    if (mpc->hasAPETag()) read_ape(mpc->APETag(), out);
  }
  return out;
}

// Returns false only before any picture has been touched, so a refusal leaves the tag as it was.
bool write_pictures(TagLib::File* f, const std::vector<PictureEntry>& pics) {
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
    // Passing true creates the tag if the file has none, so an untagged file can still take a
    // picture. The TrueAudio, APE, WavPack and MPC branches do the same.
    write_id3v2(m->ID3v2Tag(true), pics);
  } else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
    // This accessor has no create option, so a missing tag is a refusal.
    if (!w->ID3v2Tag()) return false;
    write_id3v2(w->ID3v2Tag(), pics);
  } else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) {
    if (!a->tag()) return false;
    write_id3v2(a->tag(), pics);
  } else if (auto* t = dynamic_cast<TagLib::TrueAudio::File*>(f)) {
    write_id3v2(t->ID3v2Tag(true), pics);
  } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
    // FLAC pictures belong to the file and not to a tag, so they are cleared and added on the file
    // object.
    fl->removePictures();
    for (const PictureEntry& p : pics) fl->addPicture(make_flac_picture(p));
  } else if (auto* x = any_xiph(f)) {
    write_xiph(x, pics);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    if (!mp4->tag()) return false;
    write_mp4(mp4->tag(), pics);
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    if (!asf->tag()) return false;
    write_asf(asf->tag(), pics);
  } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(f)) {
    write_ape(ape->APETag(true), pics);
  } else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(f)) {
    write_ape(wv->APETag(true), pics);
  } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(f)) {
    write_ape(mpc->APETag(true), pics);
  } else {
    return false;
  }
  return true;
}

}  // namespace orvane::audio
