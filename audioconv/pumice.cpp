// The C surface of Pumice. Each export checks what only it can (its own arguments) and
// hands the work to the converters; nothing thrown inside may reach a C caller.
#include "audioconv/pumice.h"

#include "audioconv/converters.h"

namespace {

using namespace xvc::audioconv;

// Only an allocation can throw in a conversion; the caller sees a plain failure status.
template <class Work>
int32_t Guarded(Work work) {
  try {
    return work();
  } catch (...) {
    return PUMICE_UNSUPPORTED;
  }
}

}  // namespace

extern "C" {

PUMICE_API int32_t PcmtoWave(const char* voxPath, const char* wavPath) {
  return Guarded([&] { return VoxToWav(voxPath, wavPath, WavForm::kPcm16); });
}

PUMICE_API int32_t WavetoPcm(const char* wavPath, const char* voxPath) {
  return Guarded([&] { return WavToVox(wavPath, voxPath); });
}

PUMICE_API int32_t CheckWave(const char* wavPath) {
  return Guarded([&] { return CheckWav(wavPath); });
}

PUMICE_API int32_t PcmtoWaveNew(const char* voxPath, const char* wavPath, int32_t form) {
  if (form < int32_t(WavForm::kPcm16) || form > int32_t(WavForm::kPcm8)) return PUMICE_UNSUPPORTED;
  return Guarded([&] { return VoxToWav(voxPath, wavPath, WavForm(form)); });
}

PUMICE_API int32_t PcmMtoWaveM(const uint8_t* vox, int16_t* samples, int32_t count) {
  if (count <= 0) return PUMICE_DONE;
  if (vox == nullptr || samples == nullptr) return PUMICE_UNSUPPORTED;
  VoxToLinear(vox, samples, size_t(count));
  return PUMICE_DONE;
}

PUMICE_API int32_t PcmtoAd(const char* voxPath, const char* adpcmPath) {
  return Guarded([&] { return VoxToAdpcm(voxPath, adpcmPath); });
}

PUMICE_API int32_t AdtoPcm(const char* adpcmPath, const char* voxPath) {
  return Guarded([&] { return AdpcmToVox(adpcmPath, voxPath); });
}

PUMICE_API int32_t Ad6ktoPcm(const char* adpcmPath, const char* voxPath) {
  return Guarded([&] { return Adpcm6kToVox(adpcmPath, voxPath); });
}

}  // extern "C"
