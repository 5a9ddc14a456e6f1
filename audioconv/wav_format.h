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

// Reads a RIFF WAVE header up to the first sample byte. Accepts format 6 (A-law) at 8000 Hz
// and 8000 bytes per second, format 1 (PCM) at 8000 Hz with 8000 (8-bit) or 16000 (16-bit)
// bytes per second; anything else, or a layout that ends before its "data" chunk, is nullopt.
std::optional<WavData> ReadWavHeader(ByteSource& source);

}  // namespace xvc::audioconv
