// Frames that FFmpeg's decoder gives for a whole stream, counted from its
// packets or frame headers without decoding them: for containers whose
// headers only estimate the length or state more than the bytes hold (ADTS,
// AC-3 and E-AC-3, WavPack, PCM, Matroska and WebM, lengths from the bit
// rate, none at all).
#pragma once
#include <cstddef>
#include <cstdint>

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace orvane::audio {

// Matroska gives a stream's last packet its end trim with a start trim of
// 0, which replaces the decoder's own start skip (the encoder's delay,
// `delay` samples from the codec header) where that packet is also the
// first: Opus shorter than one packet read back 312 samples too many.  The
// stream's first packet keeps that delay as its start trim, and its end
// trim is brought to 48 kHz where the demuxer counted it at the input rate.
void keep_start_skip(const AVFormatContext* fc, const AVStream* st, int64_t delay,
                     AVPacket* pkt);

// Reads every packet of stream `idx` from the context's current position
// (the start after opening): the samples each one decodes to (from the Opus
// table of contents, the Vorbis block sizes, the FLAC frame header, the
// count of the last ALAC frame, the WavPack block header, WMA's
// superframes, the whole AC-3 frames the decode hands the decoder, a
// duration in ticks no longer than a sample, else the packet's size or the
// codec's fixed frame size), less the samples the decoder drops at the start
// and the end, and with those it gives after the last packet (WMA's last
// overlap).  -1 when a packet does not say.
int64_t count_decoded_frames(AVFormatContext* fc, int idx);

// The samples the whole decode of a Vorbis stream gives, counted from its
// last `seconds` only: where the packets' timestamps place them (MP4
// fragments), the first packet read after a seek there stands where its
// timestamp says, and the packets after it add what they decode to.  -1
// where it cannot tell (another codec or time base, a short stream, a
// failed seek, trimming side data, a packet that does not stand where the
// ones before it end); the input is then read on from where
// the seek left it, so the caller seeks back or opens it again.
int64_t count_vorbis_tail_frames(AVFormatContext* fc, int idx, double seconds);

// The pre-skip of an Opus stream's header, which the decoder drops itself
// unless the first packet says otherwise; 0 for other codecs.
int64_t opus_preskip(const AVCodecParameters* par);

// Bytes of the ADTS frame whose header is at d[p] (7 bytes readable), as
// its header states them; 0 where no header starts there.
size_t adts_frame_bytes(const uint8_t* d, size_t p, size_t n);

// The same count for an ADTS stream decoded at `out_rate`, from its frame
// headers alone, over the bytes of the whole file (as the MP3 length is
// walked): a leading ID3v2 tag is skipped, and the walk ends at the first
// bytes that are not a frame (a trailing tag) or at a frame cut short by the
// end of the input, which decodes to nothing.  Frames of another rate than
// the first count as converted to it (PartConvert), and `changes`, when not
// null, is set once the rate or channels change.  -1 when no frame is found,
// the first rate does not match or frames go on after bytes that are not
// one (junk in the stream, which the parser skips: the walk cannot tell).
int64_t count_adts_frames(const uint8_t* data, size_t n, int out_rate,
                          bool* changes = nullptr);

// The same for an AC-3 or E-AC-3 stream decoded at `out_rate`: the samples
// of its frames (ac3_frame_head), walked by the frame sizes of their headers
// to the first bytes that are not a frame or a frame cut short, where the
// decode ends too; a frame that such bytes follow counts only where its
// checksum holds.  -1 when no frame is found, the rates do not match or
// frames go on after such bytes (junk inside the stream, which the parser
// skips).
int64_t count_ac3_frames(const uint8_t* data, size_t n, int out_rate);

// The checksum of the AC-3 or E-AC-3 frame of `len` bytes at `p` holds
// (the one that covers the whole frame after its sync word).
bool ac3_crc_holds(const uint8_t* p, size_t len);

// Bytes of the WavPack block at `p` (its "wvpk" mark, header and body), 0
// where none starts.
size_t wavpack_block_bytes(const uint8_t* d, size_t p, size_t n);

// The same for a WavPack file: the samples of every frame (its blocks from
// the first to the last of its channels) whose blocks are all there, to the
// first bytes that are not a block (a trailing tag) or a block cut short.
// -1 when the file does not start with a block or blocks go on after junk.
int64_t count_wavpack_frames(const uint8_t* data, size_t n);

// Whether the blocks of a WavPack file count their samples: no frame
// states a first sample behind the end of the frame before it (a frame
// stated ahead follows frames lost to damage).  A file whose headers were
// written again on a copy through another container may state 0 for every
// block.
bool wavpack_indexes_count(const uint8_t* data, size_t n);

// The name of FFmpeg's demuxer for bytes that are ADTS ("aac") or AC-3
// ("ac3") frames from first to last (after any ID3v2 tag), whole but for a
// last one the end of the input cuts short; null for anything else.
// FFmpeg's probe takes such bytes for either only after more frames than a
// short signal makes.
const char* bare_frames_demuxer(const uint8_t* data, size_t n);

// True when the bytes (after any ID3v2 tag) begin with an ADTS frame that
// they end inside: a stream that holds no whole frame, whose rate and
// channels FFmpeg never learns.
bool adts_first_frame_cut(const uint8_t* data, size_t n);

// Bytes of one sample frame of a PCM stream, 0 for other codecs.
int pcm_frame_bytes(const AVCodecParameters* par);

// The most a PCM stream can hold: the whole sample frames from its first
// packet to the end of the input (reads that packet).  -1 for other codecs
// or when the input's size or the packet's position is not known.
int64_t count_pcm_frames(AVFormatContext* fc, int idx);

}  // namespace orvane::audio
