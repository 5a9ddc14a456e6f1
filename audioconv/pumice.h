#pragma once
// Pumice: file-to-file converters between the system's ".vox" voice files (8-bit companded
// samples at 8000 per second, no header), WAV files and 4-bit OKI ADPCM. The sound-card
// driver converts prompts to WAV for playback and recordings back to ".vox"; the rest serve
// tools. No call keeps state after it returns, so calls on different threads never meet.
//
// Paths are file-system paths (UTF-8). The destination is created or truncated. Every
// converter returns one of the statuses below; on any status but PUMICE_DONE no destination
// file is left behind.
#include <stdint.h>

#if defined(__GNUC__)
#define PUMICE_API __attribute__((visibility("default")))
#else
#define PUMICE_API
#endif

#define PUMICE_DONE 1
// The source cannot be opened, or reading it failed part way.
#define PUMICE_NO_SOURCE (-1)
// The destination cannot be created (or is the source itself), or writing it failed.
#define PUMICE_NO_DESTINATION (-2)
// The input or the requested form is not one this library converts.
#define PUMICE_UNSUPPORTED (-3)
// The source is no well-formed WAV file: not RIFF WAVE, cut short before its samples, or a
// format whose channels, bits, block align and byte rate contradict one another. Converted
// as if it were well formed it would play as noise.
#define PUMICE_BAD_HEADER (-4)

#ifdef __cplusplus
extern "C" {
#endif

// ".vox" to a 16-bit PCM WAV with the 58-byte header (18-byte format block and a "fact" chunk).
PUMICE_API int32_t PcmtoWave(const char* voxPath, const char* wavPath);

// A WAV file to ".vox". Accepts mono 8000 Hz A-law (copied unchanged), 8-bit PCM and 16-bit
// PCM, with any RIFF layout: the 44-byte canonical header, the 58-byte one written here, or
// other chunks before the samples. Only the "data" chunk is converted. A header that
// contradicts itself is PUMICE_BAD_HEADER; a consistent one of another form (another rate,
// stereo, other sample sizes, µ-law) is PUMICE_UNSUPPORTED: nothing is resampled or mixed.
PUMICE_API int32_t WavetoPcm(const char* wavPath, const char* voxPath);

// Reads a WAV file's header as WavetoPcm does and converts nothing: PUMICE_DONE when WavetoPcm
// would convert the file, otherwise the status it would return. A driver that plays WAV
// prompts its own way asks first, so that a prompt plays on every driver or on none.
PUMICE_API int32_t CheckWave(const char* wavPath);

// ".vox" to WAV in one of three forms: 0 16-bit PCM (as PcmtoWave), 1 A-law (the bytes copied
// unchanged), 2 8-bit unsigned PCM. Any other form returns PUMICE_UNSUPPORTED and touches no file.
PUMICE_API int32_t PcmtoWaveNew(const char* voxPath, const char* wavPath, int32_t form);

// Expands `count` ".vox" bytes into 16-bit samples in memory. Returns PUMICE_DONE, or
// PUMICE_UNSUPPORTED when an array is missing for a positive count.
PUMICE_API int32_t PcmMtoWaveM(const uint8_t* vox, int16_t* samples, int32_t count);

// ".vox" to OKI ADPCM, 160 output bytes for every 320 source bytes; a final partial block is
// completed with silence.
PUMICE_API int32_t PcmtoAd(const char* voxPath, const char* adpcmPath);

// OKI ADPCM to ".vox", 320 output bytes for every 160 source bytes; a final partial block is
// completed with silence. Writes a progress percentage ("\r NN%") to standard output before
// each block.
PUMICE_API int32_t AdtoPcm(const char* adpcmPath, const char* voxPath);

// OKI ADPCM recorded at 6000 samples per second to ".vox" at 8000: floor(8 * size / 3) bytes.
PUMICE_API int32_t Ad6ktoPcm(const char* adpcmPath, const char* voxPath);

#ifdef __cplusplus
}
#endif
