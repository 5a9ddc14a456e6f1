// Warbler: the shipped speech engine, espeak-ng (offline; Mandarin by default). espeak-ng keeps
// one global state, so every synthesis takes one lock; the core calls from one worker thread
// anyway.
#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engines/wav_out.h"

#define WARBLER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kDefaultVoice = "cmn";

std::mutex g_lock;
// A failed start leaves this at zero or below, so the next call tries to initialise again.
int g_rate = 0;  // espeak-ng's sample rate once initialised
// The running call's local vector, set just before espeak_Synth and cleared after
// espeak_Synchronize.
std::vector<int16_t>* g_samples = nullptr;

// espeak-ng delivers the audio in pieces and signals the end with a null wav, hence the test.
int Collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && g_samples) g_samples->insert(g_samples->end(), wav, wav + count);
  return 0;  // go on
}

}  // namespace

WARBLER_EXPORT int32_t SpeechSynthesize(const char* text, const char* voice, int32_t rate, int32_t volume,
                                        const char* wavPath, char* error, int32_t errorSize) {
  try {
    if (!text || !wavPath) return speech::Fail(error, errorSize, "没有文本或文件");
    // Held until the call returns, file writing included, since the voice, the parameters and
    // g_samples belong to the whole process.
    std::lock_guard lock(g_lock);
    if (g_rate <= 0) {
      g_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
      if (g_rate <= 0) return speech::Fail(error, errorSize, "espeak-ng 无法初始化 (语音数据不在?)");
      espeak_SetSynthCallback(Collect);
    }
    const char* name = voice && *voice ? voice : kDefaultVoice;
    if (espeak_SetVoiceByName(name) != EE_OK) return speech::Fail(error, errorSize, std::string("没有语音 ") + name);
    espeak_SetParameter(espeakRATE, rate > 0 ? rate : 175, 0);
    // A volume of 0 is kept as silence and only a negative one means the default 100; 250 is cut
    // to 200. For the rate, zero also selects the default.
    espeak_SetParameter(espeakVOLUME, volume >= 0 ? std::min(volume, 200) : 100, 0);
    std::vector<int16_t> samples;
    g_samples = &samples;
    const espeak_ERROR spoken = espeak_Synth(text, std::strlen(text) + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8, nullptr, nullptr);
    espeak_Synchronize();
    g_samples = nullptr;
    if (spoken != EE_OK) return speech::Fail(error, errorSize, "espeak-ng 合成失败");
    // EE_OK alone does not prove there is sound, so a result without samples is reported as a
    // failure instead of leaving an empty WAV.
    if (samples.empty()) return speech::Fail(error, errorSize, "espeak-ng 没有合成出声音");
    std::string why;
    if (!speech::WriteWav8k(wavPath, speech::To8k(samples, g_rate), &why)) return speech::Fail(error, errorSize, why);
    return 1;
  } catch (...) {
    return speech::Fail(error, errorSize, "espeak-ng 合成失败");
  }
}
