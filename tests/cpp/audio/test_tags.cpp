/*
 * Checks tag and cover art reading and writing by making real audio files and looking at what
 * comes back. A fixture encodes a short tone into a scratch directory, and the tests then write to
 * it by path, or load its bytes and use the in-memory calls. Where a test needs stored values or
 * picture lists set up exactly, it goes through TagLib directly and uses the library under test
 * only to read. The error test ends by counting directory entries, so it depends on starting from
 * an empty directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include "audio_test_util.h"
#include "audio/encode/make_writer.h"
#include "audio/tags.h"
#include "audio/tags_pictures.h"

using namespace audio_test;
using namespace orvane::audio;

namespace {

class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane_tags_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A short tone in the container of `ext`.
  std::string fixture(const std::string& ext) {
    // Opus does not run at 44100 Hz, so that container gets 48000; a tenth of a second is then
    // 4800 samples instead of 4410.
    const int sr = ext == "opus" ? 48000 : 44100;
    std::vector<float> x(sr / 10);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.05f * i);
    const std::string path = dir_ + "/t." + ext;
    auto w = make_writer(ext == "wav" ? "wav" : ext, path, false, 1, sr, "", 0, -1);
    w->write(x.data(), static_cast<int64_t>(x.size()));
    // The file has to be complete before its path is handed out, because the tests reopen it at
    // once.
    w->finish();
    return path;
  }

  // Made anew for each test in SetUp and deleted with all its contents in TearDown.
  std::string dir_;
};

const std::vector<std::string> kFormats = {"mp3", "wav", "aiff", "flac", "ogg", "opus", "m4a"};
// The zero byte in the middle would cut the data short if it were ever handled as a C string. The
// images are only compared as bytes, never decoded.
const std::vector<uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 0, 5, 0xFF, 0xD9};
const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 9, 9};

}  // namespace

TEST_F(Tags, RoundTripOnFilesAndBuffers) {
  for (const std::string& ext : kFormats) {
    SCOPED_TRACE(ext);
    const std::string path = fixture(ext);
    EXPECT_EQ(read_tags(path).count("title"), 0u);
    // "Artist" is read back below as "artist", so keys come back in lower case. The value "X; Y"
    // contains the separator used for joining several values and must still survive as written.
    write_tags(path, {{"title", "Ünïcode title"}, {"Artist", "X; Y"}, {"album", "Z"}});
    TagMap t = read_tags(path);
    EXPECT_EQ(t["title"], "Ünïcode title");
    EXPECT_EQ(t["artist"], "X; Y");
    EXPECT_EQ(t["album"], "Z");
    // An empty value erases one key and leaves the others.
    write_tags(path, {{"title", ""}});
    t = read_tags(path);
    EXPECT_EQ(t.count("title"), 0u);
    EXPECT_EQ(t["album"], "Z");

    // Buffers: the caller's bytes stay as they were.
    const std::vector<uint8_t> before = read_file(path);
    std::vector<uint8_t> copy = before;
    const auto out = write_tags_mem(copy.data(), copy.size(), {{"genre", "Jazz"}});
    EXPECT_EQ(copy, before);
    EXPECT_EQ(read_tags_mem(out.data(), out.size())["genre"], "Jazz");
    // The album came from the file's earlier tags, so the buffer edit merges as the file edit
    // does.
    EXPECT_EQ(read_tags_mem(out.data(), out.size())["album"], "Z");
  }
}

TEST_F(Tags, CoverRoundTripOnFilesAndBuffers) {
  for (const std::string& ext : kFormats) {
    SCOPED_TRACE(ext);
    const std::string path = fixture(ext);
    EXPECT_TRUE(read_cover(path).data.empty());
    write_cover(path, kJpeg.data(), kJpeg.size(), "image/jpeg", "sleeve");
    CoverArt c = read_cover(path);
    EXPECT_EQ(c.data, kJpeg);
    EXPECT_EQ(c.mime, "image/jpeg");
    // MP4 cover atoms carry no description.
    EXPECT_EQ(c.description, ext == "m4a" ? "" : "sleeve");

    const std::vector<uint8_t> file = read_file(path);
    const auto out = write_cover_mem(file.data(), file.size(), kPng.data(), kPng.size(),
                                     "image/png", "");
    c = read_cover_mem(out.data(), out.size());
    // The PNG takes the place of the JPEG already in the file; had it been added after it, the
    // JPEG could still be the one read.
    EXPECT_EQ(c.data, kPng);
    EXPECT_EQ(c.mime, "image/png");
    EXPECT_EQ(c.description, "");
    EXPECT_EQ(read_cover_mem(file.data(), file.size()).data, kJpeg);

    // Empty image bytes remove every picture.
    write_cover(path, nullptr, 0, "image/jpeg", "");
    EXPECT_TRUE(read_cover(path).data.empty());
  }
}

TEST_F(Tags, ReadJoinsValuesAndDropsEmptyOnes) {
  const std::string path = fixture("flac");
  {
    // The enclosing block closes TagLib's handle before read_tags opens the same path.
    TagLib::FileRef f(path.c_str());
    TagLib::PropertyMap p;
    p.insert("TITLE", TagLib::StringList("A"));
    TagLib::StringList artists;
    artists.append("X");
    artists.append("Y");
    p.insert("ARTIST", artists);
    p.insert("COMMENT", TagLib::StringList(""));
    f.file()->setProperties(p);
    ASSERT_TRUE(f.save());
  }
  const TagMap t = read_tags(path);
  // Comparing the whole map also proves that the empty COMMENT yields no key at all, not a key
  // with an empty value.
  EXPECT_EQ(t, (TagMap{{"artist", "X; Y"}, {"title", "A"}}));
  // Keys that differ only in case: the later in byte order (lower case) wins.
  write_tags(path, {{"TITLE", "upper"}, {"title", "lower"}});
  EXPECT_EQ(read_tags(path).at("title"), "lower");
}

TEST_F(Tags, FrontCoverIsPreferred) {
  const std::string path = fixture("mp3");
  // ASSERT macros need a function returning void, and a failure leaves only this lambda, not the
  // test. Each call replaces the whole picture list, which the second use below relies on.
  auto set = [&](const std::vector<PictureEntry>& pics) {
    TagLib::FileRef f(path.c_str());
    ASSERT_TRUE(write_pictures(f.file(), pics));
    ASSERT_TRUE(f.save());
  };
  const TagLib::ByteVector back("back", 4), front("front", 5);
  set({{back, "image/png", "Back Cover", "b"}, {front, "image/jpeg", "Front Cover", "f"}});
  // The back cover was stored first, so simply taking the first picture would fail here.
  CoverArt c = read_cover(path);
  EXPECT_EQ(std::string(c.data.begin(), c.data.end()), "front");
  EXPECT_EQ(c.description, "f");
  set({{back, "image/png", "Back Cover", "b"}});
  // With no front cover present, another picture is returned instead of nothing.
  c = read_cover(path);
  EXPECT_EQ(std::string(c.data.begin(), c.data.end()), "back");
  EXPECT_EQ(c.mime, "image/png");
}

TEST_F(Tags, Errors) {
  const std::string missing = dir_ + "/missing.mp3";
  EXPECT_EQ(message_of([&] { read_tags(missing); }), "orvane/tags: cannot open " + missing);
  EXPECT_EQ(message_of([&] { write_tags(missing, {{"a", "b"}}); }),
            "orvane/tags: cannot open " + missing);
  EXPECT_EQ(message_of([&] { read_cover(missing); }), "orvane/tags: cannot open " + missing);
  const std::vector<uint8_t> junk(100, 7);
  EXPECT_EQ(message_of([&] { read_tags_mem(junk.data(), junk.size()); }),
            "orvane/tags: cannot read tags from buffer (unrecognised format)");
  // Null image bytes would ask for removal, but the unrecognised buffer is reported first.
  EXPECT_EQ(message_of([&] { write_cover_mem(junk.data(), junk.size(), nullptr, 0, "", ""); }),
            "orvane/tags: cannot read tags from buffer (unrecognised format)");
  // A file TagLib cannot parse is left exactly as it was.
  const std::string bad = dir_ + "/bad.xyz";
  { std::ofstream(bad) << "not audio at all"; }
  EXPECT_EQ(message_of([&] { write_tags(bad, {{"title", "x"}}); }),
            "orvane/tags: cannot open " + bad);
  EXPECT_EQ(read_file(bad).size(), 16u);
  // The explicit length 3 keeps the NUL inside the string; the literal alone would end after "a".
  EXPECT_EQ(message_of([&] { read_tags(std::string("a\0b", 3)); }),
            "orvane: path contains a NUL byte");
  // No temporary files are left behind by any of the above.
  FILE* p = ::popen(("ls -A " + dir_ + " | wc -l").c_str(), "r");
  int n = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &n), 1);
  ::pclose(p);
  // The one entry is bad.xyz, which also shows that the failed write to missing.mp3 did not create
  // it.
  EXPECT_EQ(n, 1);
}
