#pragma once
// WAV files as this library writes and reads them. Written files always have the 58-byte
// layout: an 18-byte format block and a "fact" chunk before the samples, for 8000 Hz mono.
// Reading walks the RIFF chunks to the "data" chunk, so the recorder's 44-byte files, the
// 58-byte ones and files with other chunks in between all start at their first sample.
#include <array>
#include <cstdint>
#include <optional>

#include "audioconv/conversion_files.h"

namespace xvc::audioconv {

// Numbered as the forms of PcmtoWaveNew.
enum class WavForm : int32_t { kPcm16 = 0, kAlaw = 1, kPcm8 = 2 };

constexpr size_t kWrittenHeaderSize = 58;

// False when the source is too long for the 32-bit RIFF and data lengths of that form.
bool WavHeaderFits(WavForm form, uint64_t sourceBytes);
// The header for a WAV made from `sourceBytes` ".vox" bytes.
std::array<uint8_t, kWrittenHeaderSize> WrittenWavHeader(WavForm form, uint32_t sourceBytes);

enum class WavSamples { kAlaw, kPcm8, kPcm16 };

struct WavData {
  WavSamples samples;
  // The "data" chunk's length, cut at the end of the file when the chunk claims more.
  uint64_t bytes;
};

// What the reader made of a header. A malformed header is one whose own fields cannot all
// be true: it is not RIFF WAVE, it ends before its samples, its samples come before their
// format, or the format's channels, bits, block align and byte rate disagree. Read as one
// of the three forms anyway, such a file plays as noise at the wrong speed, so it is told
// apart from a well-formed file that is merely in a form this library does not convert.
enum class WavCheck { kReadable, kMalformed, kUnsupported };

struct WavHeader {
  WavCheck check;
  WavData data;  // meaningful only when check is kReadable
};

// Reads a RIFF WAVE header up to the first sample byte. Readable are the forms that are
// converted sample for sample, with no resampling and no mixing: mono at 8000 Hz, format 6
// (A-law, 8 bits) and format 1 (PCM) of 8 or 16 bits, each with the block align and byte rate
// those fields imply. A consistent header of any other form (another rate, stereo, 12, 24 or
// 32 bits, µ-law, float, ADPCM, the extensible format) is kUnsupported.
WavHeader ReadWavHeader(ByteSource& source);

}  // namespace xvc::audioconv
