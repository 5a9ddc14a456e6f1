// The exported C surface of Sextant. Each export forwards to the one link of the process,
// which is closed (receiving thread ended, socket closed) when the library is unloaded or the
// process exits. No exception leaves an export.
#include "debuglink/sextant.h"

#include "debuglink/debug_link.h"

namespace xvc::debuglink {

// Built at the first call, after the library's own static objects (asio's among them), so at
// unload or exit it is destroyed first: its receiving thread ends while everything it runs on
// still exists. Until the first call there is nothing it could do anyway.
DebugLink& ProcessDebugLink() {
  static DebugLink link;
  return link;
}

namespace {

template <typename Call>
auto Guarded(Call call, decltype(call()) onFailure) noexcept {
  try {
    return call();
  } catch (...) {
    return onFailure;
  }
}

template <typename Call>
void Guarded(Call call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

}  // namespace
}  // namespace xvc::debuglink

using xvc::debuglink::Guarded;
using xvc::debuglink::ProcessDebugLink;

extern "C" {

SEXTANT_API bool VB_InitCTIDebug(int32_t port, VB_DebugCallback callback, void* context) {
  return Guarded([&] { return ProcessDebugLink().Open(port, callback, context); }, false);
}

SEXTANT_API bool VB_InitCTIDebugAt(const char* address, int32_t port, VB_DebugCallback callback,
                                   void* context) {
  return Guarded([&] { return ProcessDebugLink().Open(address, port, callback, context); }, false);
}

SEXTANT_API void VB_SetDebugCTIAddr(const char* address, int32_t port) {
  Guarded([&] { ProcessDebugLink().SetCommandAddr(address, port); });
}

SEXTANT_API void VB_CTISetVSAddr(const char* address, int32_t port) {
  Guarded([&] { ProcessDebugLink().SetReportAddr(address, port); });
}

SEXTANT_API bool VB_CTIBeginDebug(int32_t trunk) {
  return Guarded([&] { return ProcessDebugLink().BeginDebug(trunk); }, false);
}

SEXTANT_API bool VB_CTIStopDebug(void) {
  return Guarded([&] { return ProcessDebugLink().StopDebug(); }, false);
}

SEXTANT_API bool VB_CTISetStop(int32_t line, const char* file) {
  return Guarded([&] { return ProcessDebugLink().SetStop(line, file); }, false);
}

SEXTANT_API bool VB_CTIClearStop(int32_t line, const char* file) {
  return Guarded([&] { return ProcessDebugLink().ClearStop(line, file); }, false);
}

SEXTANT_API bool VB_CTIClearAllStop(const char* file) {
  return Guarded([&] { return ProcessDebugLink().ClearAllStop(file); }, false);
}

SEXTANT_API void VB_CTIPostInt(int32_t line, const char* function, const int32_t* values,
                               const char* const* names, int32_t count) {
  Guarded([&] { ProcessDebugLink().PostInt(line, function, values, names, count); });
}

SEXTANT_API void VB_CTIPostFloat(int32_t line, const char* function, const float* values,
                                 const char* const* names, int32_t count) {
  Guarded([&] { ProcessDebugLink().PostFloat(line, function, values, names, count); });
}

SEXTANT_API void VB_CTIPostFloatExact(int32_t line, const char* function, const float* values,
                                      const char* const* names, int32_t count) {
  Guarded([&] { ProcessDebugLink().PostFloatExact(line, function, values, names, count); });
}

SEXTANT_API void VB_CTIPostStr(int32_t line, const char* function, int32_t position,
                               const char* value, const char* name) {
  Guarded([&] { ProcessDebugLink().PostStr(line, function, position, value, name); });
}

SEXTANT_API void VB_CTISetRunMode(int32_t line, const char* file) {
  Guarded([&] { ProcessDebugLink().SetRunMode(line, file); });
}

SEXTANT_API void VB_CTIPostPause(int32_t ms) {
  Guarded([&] { ProcessDebugLink().PostPause(ms); });
}

}  // extern "C"
