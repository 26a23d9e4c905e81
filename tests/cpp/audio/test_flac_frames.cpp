// FLAC frames by their own headers: the first sample a header states, the
// frame checksum, the frames one packet holds (cut only where a whole
// frame's checksum confirms the cut), the block size fixed-size frames
// are numbered by, and the pieces of a cut or joined stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/decode/flac_first_frame.h"
#include "audio/decode/flac_frames.h"
#include "audio/decode/flac_pieces.h"
#include "audio/decode/flac_layout.h"
#include "audio/file_map.h"
#include "audio_test_util.h"

using orvane::audio::FileMap;
using orvane::audio::flac_crc16;
using orvane::audio::flac_layout;
using orvane::audio::flac_frame_at;
using orvane::audio::flac_numbering_block;
using orvane::audio::flac_next_sync;
using orvane::audio::flac_packet_frame;
using orvane::audio::flac_pieces;
using orvane::audio::StreamPieces;
using Bytes = std::vector<uint8_t>;

namespace {

// A frame numbered `number` (below 128) with `payload` bytes for its
// subframes.
Bytes frame(uint8_t number, size_t payload = 300, uint8_t code = 0xC9) {
  return audio_test::flac_test_frame(number, payload, code);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(FlacFrames, Crc16AndHeaders) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(flac_crc16(check, 9), 0xFEE8);  // CRC-16/UMTS check value
  const Bytes f = frame(3);
  EXPECT_EQ(flac_crc16(f.data(), f.size()), 0);
  EXPECT_EQ(flac_frame_at(f.data(), f.size(), 4096).first, 3 * 4096);
  EXPECT_EQ(flac_frame_at(f.data(), f.size(), 0).first, 3 * 4096);  // its own block size
  EXPECT_EQ(flac_frame_at(f.data(), f.size(), 1152).first, 3 * 1152);
  EXPECT_EQ(flac_frame_at(f.data(), f.size(), 0).block, 4096);
  Bytes bad = f;
  bad[5] ^= 1;  // the CRC-8
  EXPECT_EQ(flac_frame_at(bad.data(), bad.size(), 4096).first, -1);
}

TEST(FlacFrames, PacketCutWhereAWholeFrameConfirmsIt) {
  const Bytes a = frame(3), b = frame(4), c = frame(5);
  // Intact frames glued together: one at a time.
  Bytes p = join({a, b, c});
  auto fr = flac_packet_frame(p.data(), p.size(), 4096);
  EXPECT_EQ(fr.bytes, a.size());
  EXPECT_EQ(fr.first, 3 * 4096);
  fr = flac_packet_frame(p.data() + a.size(), p.size() - a.size(), 4096);
  EXPECT_EQ(fr.bytes, b.size());
  EXPECT_EQ(fr.first, 4 * 4096);
  // A damaged frame, then the next intact one (a frame lost between).
  Bytes damaged = a;
  damaged[100] ^= 0x5A;
  p = join({damaged, c});
  fr = flac_packet_frame(p.data(), p.size(), 4096);
  EXPECT_EQ(fr.bytes, damaged.size());
  EXPECT_EQ(fr.first, 3 * 4096);
  // A damaged header: no first sample, and the intact frame after it cut off.
  damaged = a;
  damaged[5] ^= 1;
  p = join({damaged, b});
  fr = flac_packet_frame(p.data(), p.size(), 4096);
  EXPECT_EQ(fr.bytes, damaged.size());
  EXPECT_EQ(fr.first, -1);
}

TEST(FlacFrames, PacketNotCutWithoutConfirmation) {
  const Bytes a = frame(3);
  // Junk after the frame: one piece.
  Bytes p = join({a, Bytes(50, 0x41)});
  EXPECT_EQ(flac_packet_frame(p.data(), p.size(), 4096).bytes, p.size());
  // A header with an intact CRC-8 inside the frame's bytes, stating the next
  // frame: no whole frame runs from it, and the frame's own checksum does
  // not end there.
  Bytes fake = {0xFF, 0xF8, 0xC9, 0x18, 4};
  fake.push_back(audio_test::flac_crc8(fake));
  p = a;
  p.insert(p.begin() + 150, fake.begin(), fake.end());
  EXPECT_EQ(flac_packet_frame(p.data(), p.size(), 4096).bytes, p.size());
  // A frame stated before the first one's end is no cut.
  p = join({a, frame(3), frame(2)});
  EXPECT_EQ(flac_packet_frame(p.data(), p.size(), 4096).bytes, p.size());
}

TEST(FlacFrames, NumberingBlock) {
  // "fLaC", a last stream info block stating least and largest block sizes,
  // then the first frame.
  auto stream = [](int least, int largest, const Bytes& first) {
    Bytes d = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    d.push_back(static_cast<uint8_t>(least >> 8));
    d.push_back(static_cast<uint8_t>(least));
    d.push_back(static_cast<uint8_t>(largest >> 8));
    d.push_back(static_cast<uint8_t>(largest));
    d.resize(8 + 34, 0);
    d.insert(d.end(), first.begin(), first.end());
    return d;
  };
  const Bytes f1152 = frame(0, 300, 0x39);  // code 3: 1152 samples
  Bytes d = stream(4096, 4096, f1152);
  EXPECT_EQ(flac_numbering_block(d.data(), d.size()), 1152);  // the frame's own
  Bytes bad = f1152;
  bad[5] ^= 1;
  d = stream(4096, 4096, bad);
  EXPECT_EQ(flac_numbering_block(d.data(), d.size()), 4096);  // the stream info's
  d = stream(1152, 4096, bad);
  EXPECT_EQ(flac_numbering_block(d.data(), d.size()), 0);
}

TEST(FlacFrames, NextSyncAcrossEverySearchStep) {
  // A sync at every offset of a 100-byte stretch, the two bytes across the
  // 32-byte steps too, and the last two bytes; a lone 0xFF or a sync byte
  // without its reserved bit clear is none.
  for (size_t at = 0; at + 2 <= 100; ++at) {
    Bytes d(100, 0x41);
    d[at] = 0xFF;
    d[at + 1] = 0xF9;
    EXPECT_EQ(flac_next_sync(d.data(), d.size(), 0), at) << at;
    EXPECT_EQ(flac_next_sync(d.data(), d.size(), at + 1), d.size()) << at;
  }
  Bytes d(80, 0xFF);
  d[79] = 0xFA;
  EXPECT_EQ(flac_next_sync(d.data(), d.size(), 0), d.size());
}

namespace {

// "fLaC", a last stream info block of fixed 4096-sample blocks, then `frames`.
Bytes flac_stream(std::initializer_list<Bytes> frames) {
  Bytes d = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x10, 0x00, 0x10, 0x00};
  d.resize(8 + 34, 0);
  for (const Bytes& f : frames) d.insert(d.end(), f.begin(), f.end());
  return d;
}

// (byte offset, first sample stated, place in the stream) of every piece.
std::vector<std::vector<int64_t>> pieces_of(const Bytes& d, bool parallel = false) {
  const StreamPieces p = flac_pieces(d.data(), d.size(), 4096, parallel);
  std::vector<std::vector<int64_t>> out;
  for (const auto& piece : p.parts)
    out.push_back({static_cast<int64_t>(piece.at), piece.first, piece.pos});
  return out;
}

}  // namespace

TEST(FlacFrames, PiecesOfCutsAndJoins) {
  constexpr int64_t B = 4096;
  const Bytes f0 = frame(0), f1 = frame(1), f2 = frame(2), f5 = frame(5), f6 = frame(6);
  const int64_t at = 42, s = static_cast<int64_t>(f0.size());  // every frame is s bytes
  using P = std::vector<std::vector<int64_t>>;
  // One piece from 0; a cut starts at its first frame's number.
  EXPECT_EQ(pieces_of(flac_stream({f0, f1, f2})), (P{{at, 0, 0}}));
  EXPECT_EQ(pieces_of(flac_stream({f5, f6})), (P{{at, 5 * B, 0}}));
  // Numbers that go back, or jump past a frame removed whole: the piece
  // follows the one before.
  EXPECT_EQ(pieces_of(flac_stream({f0, f1, f0, f1})), (P{{at, 0, 0}, {at + 2 * s, 0, 2 * B}}));
  EXPECT_EQ(pieces_of(flac_stream({f0, f1, f5, f6})), (P{{at, 0, 0}, {at + 2 * s, 5 * B, 2 * B}}));
  EXPECT_EQ(pieces_of(flac_stream({f5, f0, f6})),
            (P{{at, 5 * B, 0}, {at + s, 0, B}, {at + 2 * s, 6 * B, 2 * B}}));
  // After a damaged frame (its checksum fails) the numbers keep their
  // places: the hole is the damage's.
  Bytes bad = f1;
  bad[100] ^= 0x5A;
  EXPECT_EQ(pieces_of(flac_stream({f0, bad, f5, f6})), (P{{at, 0, 0}}));
  // A damaged first header: sample 0 is where it was.
  bad = f0;
  bad[5] ^= 1;
  EXPECT_EQ(pieces_of(flac_stream({bad, f1, f2})), (P{{at, 0, 0}}));
  // A header with an intact CRC-8 inside a frame's data is no frame.
  Bytes fake = {0xFF, 0xF8, 0xC9, 0x18, 9};
  fake.push_back(audio_test::flac_crc8(fake));
  Bytes inner = frame(1, 300);
  inner.insert(inner.begin() + 150, fake.begin(), fake.end());
  EXPECT_EQ(pieces_of(flac_stream({f0, inner, f2})), (P{{at, 0, 0}}));
  // Pieces of a stream searched on the pool (12 MB) are the same.
  std::vector<Bytes> many;
  for (int k = 0; k < 12000; ++k) many.push_back(frame(static_cast<uint8_t>(k % 100), 1000));
  Bytes d = flac_stream({});
  for (const Bytes& f : many) d.insert(d.end(), f.begin(), f.end());
  EXPECT_EQ(pieces_of(d, true), pieces_of(d, false));
  EXPECT_EQ(pieces_of(d, true).size(), 120u);
  EXPECT_EQ(pieces_of(d, true)[119], (std::vector<int64_t>{at + 11900 * 1008, 0, 11900 * B}));
}

// The readings of two streams at two offsets of one file (a cut from frame
// 5 behind a stream from frame 0), as read again and again, are each their
// own.
TEST(FlacFrames, FilePiecesKeptApartByOffset) {
  constexpr int64_t B = 4096;
  const Bytes a = flac_stream({frame(0), frame(1)}), b = flac_stream({frame(5), frame(6)});
  ASSERT_EQ(a.size(), b.size());
  const std::string path = audio_test::temp_dir("flac_offsets") + "/two.bin";
  {
    std::ofstream f(path, std::ios::binary);
    const Bytes both = join({a, b});
    f.write(reinterpret_cast<const char*>(both.data()), static_cast<std::streamsize>(both.size()));
  }
  FileMap fm;
  ASSERT_TRUE(fm.map(path));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(flac_layout(fm.data, a.size(), B, false).origin(), 0);
    EXPECT_EQ(flac_layout(fm.data + a.size(), b.size(), B, false).origin(), 5 * B);
  }
}
