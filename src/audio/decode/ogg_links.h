// The links of an Ogg file and the samples each one holds, read from the page
// headers as the Xiph reference decoders count them.
//
// A link runs from a beginning-of-stream page to the next one after it (a
// chained file holds several).  In one logical stream of a link the granule
// position of a page counts the samples decoded up to its last complete
// packet, so the link ends at the granule of its last page, and it begins
// where the first page's granule less the samples of that page's packets
// says.  A first page that ends the link too cuts its end instead.  An
// intact page marked as its stream's end ends it: pages of the serial after
// it are no part of the link.  A Vorbis stream may start after its first
// decoded samples (a piece vcut cut): libvorbis drops the samples its first
// page's granule is short of from the output of the page's last packet,
// which is the stream's start where that packet alone holds samples.
// Granules below zero count as signed.  Each link has its own codec,
// channel count and rate.  Opus
// counts the pre-skip inside the granules; those samples are decoded and
// dropped.  FFmpeg's Ogg demuxer places the end by packet durations that it
// guesses for the first packet (a packet too many or too few on many Vorbis
// files) and keeps the pre-skip of every link but the first, so these counts
// are the decoder's to apply.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/decode/ogg_clock.h"

namespace orvane::audio {

enum class OggCodec { Other, Vorbis, Opus, Flac };

struct OggLink {
  int64_t begin_byte = 0;  // first byte of its first page
  int64_t audio_byte = 0;  // first page of the chosen stream after its headers
  int64_t end_byte = 0;    // one past its last page
  OggCodec codec = OggCodec::Other;
  int channels = 0;
  int64_t rate = 0;        // decoded rate (Opus always 48000)
  int64_t start_skip = 0;  // decoded samples dropped at the link's start
  // The granule position of the link's first sample kept (Vorbis and Opus:
  // where FFmpeg's timestamps, which count from the granules, put it).
  int64_t first_kept = 0;
  int64_t length = 0;      // samples the link holds after them
  // One past the page that ends the chosen stream (its end-of-stream
  // flag); pages of its serial after it are no part of it.  INT64_MAX for
  // none.
  int64_t stream_end = INT64_MAX;
  // What a decoder of the link is set up from: Opus, its identification
  // header ("OpusHead"); FLAC, its STREAMINFO block; empty for Vorbis.
  std::vector<uint8_t> head;
  // The pages of a Vorbis or Opus stream after its first audio page, where
  // their packets start by the granule positions (OggClock).
  std::vector<OggPageStart> pages;
  // A Vorbis or Opus link whose granules disagree with the samples of the
  // packets between them (pages written again from another container's
  // rounded timestamps): they place no packet, and the length is the
  // packets' own.
  bool rough_granules = false;
  // Of those, a link of streams joined whole (`-f concat -c copy`): its
  // granules go on from each stream's stated end while its packets decode
  // to more (the padding of the one before, the pre-skip of the next).  A
  // FLAC link whose frame numbers go back is joined too.
  bool joined = false;
};

// The links of the `audio`-th audio stream (Vorbis, Opus or FLAC; 0 the
// first) of each link of the Ogg bytes.  Empty when the bytes hold no such
// stream with a length, so that the caller keeps its own count.
std::vector<OggLink> ogg_links(const uint8_t* data, size_t n, int audio);

// The first audio page of each Vorbis or Opus stream of the first link:
// its granule position and where its packets start by it (the granule less
// their samples), and what a decoder of the stream is set up from (Vorbis:
// its three headers, Xiph-laced; Opus: its identification header).  Only
// the pages up to it are read, within the first 16 MiB.  `streams`, where given, gets the number of
// logical streams of the first link, of any codec.
struct OggFirstPage {
  uint32_t serial = 0;
  int64_t granule = 0;
  int64_t start = 0;
  std::vector<uint8_t> extradata;
};
std::vector<OggFirstPage> ogg_first_pages(const uint8_t* data, size_t n,
                                          int* streams = nullptr);

// True when the bytes are whole Ogg pages of one link whose first audio
// stream (Vorbis, Opus or FLAC) holds every header of its codec and no
// audio packet: a stream of no samples, which FFmpeg's demuxer does not
// open (it reads on for a first packet).  `channels` and `rate` (decoded)
// get the stream's.
bool ogg_headers_only(const uint8_t* data, size_t n, int* channels, int64_t* rate);

}  // namespace orvane::audio
