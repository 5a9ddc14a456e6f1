#pragma once
// The simulated card's view of voice files: how long a file takes to play, and the silence it
// writes when it records. The system's voice format is raw A-law at 8000 samples per second,
// one byte per sample, so a millisecond of audio is 8 bytes.
#include <cstdint>
#include <string>

namespace simexchange {

inline constexpr uint32_t kBytesPerMs = 8;
inline constexpr uint8_t kAlawSilence = 0xD5;  // A-law code of the sample 0
inline constexpr uint32_t kWavHeaderBytes = 58;

// What a play of `path` does. Its playing time in milliseconds: a file that begins as a
// RIFF/WAVE file by its header's data size and byte rate, any other file as raw 8 kHz 8-bit
// samples (bytes / 8000 seconds); a file that cannot be read, or a WAV file without a usable
// header, plays 0 ms. And its refusal: a file that begins as RIFF is a WAV prompt, held to
// what the system's converters read, so that a flow tested here meets the prompts a real line
// would refuse: 0 when they convert it (or it is no WAV prompt, or it cannot be read),
// otherwise the converters' status (a header that contradicts itself, or a form they do not
// convert), and a refused prompt plays 0 ms.
struct PromptFacts {
  uint32_t ms = 0;
  int32_t refusal = 0;
};
PromptFacts ReadPrompt(const std::string& path);
// What the command log says of a refused prompt.
std::string RefusalText(int32_t refusal);

// True when the path names a ".vox" file (any case), which records as raw A-law samples;
// every other path records as a WAV file.
bool IsVoxPath(const std::string& path);

// Writes `ms` milliseconds of silence, replacing the file: raw A-law silence for a ".vox"
// path, otherwise an 8 kHz A-law WAV file (the 58-byte header the system's converters read,
// then the samples). False when the file cannot be written.
bool WriteSilence(const std::string& path, uint32_t ms);

}  // namespace simexchange
