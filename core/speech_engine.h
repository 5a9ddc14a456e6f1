#pragma once
// The contract of a text-to-speech engine: a plug-in loaded by name (语音合成引擎 in section
// [语音合成] of CTI.ini), as card drivers are, so that a better engine replaces the shipped
// one without touching the core. One export:
//
//   int32_t SpeechSynthesize(const char* utf8Text, const char* voice, int32_t rate,
//                            int32_t volume, const char* wavPath, char* error, int32_t errorSize);
//
// writes the spoken text to `wavPath` as a mono WAV file at 8000 Hz with 16-bit samples (what
// every card driver plays) and returns 1; or returns 0 with a reason in `error` (UTF-8, cut to
// errorSize, NUL-terminated) and leaves no file. `voice` may be empty (the engine's default),
// `rate` is in words a minute (0: the engine's default), `volume` 0..200 (100: as the engine
// speaks). The core calls it on one worker thread at a time, never on the scheduling thread;
// an engine reads any settings of its own from CTI.ini itself.
#include <cstdint>

namespace speech {

using SynthesizeFn = int32_t (*)(const char* utf8Text, const char* voice, int32_t rate, int32_t volume,
                                 const char* wavPath, char* error, int32_t errorSize);
inline constexpr const char* kSynthesizeExport = "SpeechSynthesize";
inline constexpr const char* kSection = "语音合成";

}  // namespace speech
