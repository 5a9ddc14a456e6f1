#pragma once
// The conversions behind the exports. Each returns a PUMICE_ status and lets no exception
// out of the work it does with files; the exports add the last guard (allocation).
#include <cstddef>
#include <cstdint>

#include "audioconv/wav_format.h"

namespace xvc::audioconv {

int32_t VoxToWav(const char* voxPath, const char* wavPath, WavForm form);
int32_t WavToVox(const char* wavPath, const char* voxPath);
int32_t CheckWav(const char* wavPath);
void VoxToLinear(const uint8_t* vox, int16_t* samples, size_t count);
int32_t VoxToAdpcm(const char* voxPath, const char* adpcmPath);
int32_t AdpcmToVox(const char* adpcmPath, const char* voxPath);
int32_t Adpcm6kToVox(const char* adpcmPath, const char* voxPath);

}  // namespace xvc::audioconv
