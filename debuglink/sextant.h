#pragma once
// Sextant, the debug link: the C surface that the script engine (interpreter side) and the
// studio (debugger side) link against. Both sides exchange small UDP datagrams on the local
// machine; one link object lives in each process that loads the library.
//
// Interpreter side: VB_CTISetVSAddr("127.0.0.1", report port), VB_InitCTIDebug(command port,
// command handler, context), then VB_CTIPostInt / VB_CTIPostFloatExact / VB_CTIPostStr and
// VB_CTISetRunMode. Studio side: VB_InitCTIDebug(report port, report handler, context),
// VB_SetDebugCTIAddr("127.0.0.1", command port), then the command functions. Either side may
// bind another address with VB_InitCTIDebugAt; the other then sends to that address.
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define SEXTANT_API __attribute__((visibility("default")))
#else
#define SEXTANT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Called on the link's receiving thread once per accepted datagram (once per pair for text
// values), with (context, type, detail, data, 0):
//   type 20:                      detail NULL, data NULL
//   types 10 30 40 50 60 80 90 100: detail NULL, data points at the payload (one of the
//                                 packed records below, or VB_ValuesHeadST + entries)
//   type 70:                      detail is the function name, data a VB_TextPairST
// Every text the callback is given is NUL-terminated within its field. The pointers are valid
// only during the call. The callback runs beside the embedding program's own threads.
typedef void (*VB_DebugCallback)(void* context, int32_t type, const char* detail,
                                 const void* data, int32_t reserved);

// Payload layouts as they travel: packed, 32-bit integers little-endian.
#pragma pack(push, 1)
typedef struct VB_FollowTrunkST {  // type 10
  int32_t trunk;
} VB_FollowTrunkST;
typedef struct VB_SetStopST {  // type 30
  char file[250];
  int32_t line;
} VB_SetStopST;
typedef struct VB_ClearStopST {  // type 40: the line comes first, unlike type 30
  int32_t line;
  char file[250];
} VB_ClearStopST;
typedef struct VB_ClearFileST {  // type 80: an empty file means every file
  char file[250];
} VB_ClearFileST;
typedef struct VB_ValuesHeadST {  // types 50, 60 and 100, followed by `count` VB_ValueST
  int32_t count;
  int32_t line;
  char function[20];
} VB_ValuesHeadST;
typedef struct VB_ValueST {
  char name[20];
  int32_t value;  // type 100: the bits of an IEEE-754 single-precision float
} VB_ValueST;
typedef struct VB_PositionST {  // type 90
  char file[250];
  int32_t line;
} VB_PositionST;
#pragma pack(pop)

// One text variable of a type 70 datagram, as handed to the callback.
typedef struct VB_TextPairST {
  const char* name;
  const char* value;
  int32_t line;
} VB_TextPairST;

// Opens the link's socket on 127.0.0.1 and `port` (or the next port that can be bound, up to
// 65535) and starts the receiving thread. False when no socket could be opened. A later call
// keeps the open socket and only replaces callback and context; once it returns, the previous
// callback is no longer running (unless the call comes from inside that callback).
SEXTANT_API bool VB_InitCTIDebug(int32_t port, VB_DebugCallback callback, void* context);
// The same on `address`, a dotted IPv4 address of this machine ("0.0.0.0": every address).
// Any other text opens no socket and returns false.
SEXTANT_API bool VB_InitCTIDebugAt(const char* address, int32_t port, VB_DebugCallback callback,
                                   void* context);
// Where commands go (the interpreter's endpoint) and where reports go (the studio's endpoint).
// A text that is not a dotted IPv4 address, or a port outside 0..65535, makes sends fail.
SEXTANT_API void VB_SetDebugCTIAddr(const char* address, int32_t port);
SEXTANT_API void VB_CTISetVSAddr(const char* address, int32_t port);

// Commands; each returns whether its datagram was sent.
SEXTANT_API bool VB_CTIBeginDebug(int32_t trunk);
SEXTANT_API bool VB_CTIStopDebug(void);
SEXTANT_API bool VB_CTISetStop(int32_t line, const char* file);
SEXTANT_API bool VB_CTIClearStop(int32_t line, const char* file);
SEXTANT_API bool VB_CTIClearAllStop(const char* file);

// Reports. Each queues its datagrams and returns at once; the link's own thread sends them in
// order and paces them (200 ms after each value datagram, 50 or 100 ms around text datagrams,
// 50 ms after a position report), so a followed trunk does not hold up its caller. While a
// report of the same kind for the same function still waits (positions count as one kind),
// a newer one takes its place in the queue.
SEXTANT_API void VB_CTIPostInt(int32_t line, const char* function, const int32_t* values,
                               const char* const* names, int32_t count);
SEXTANT_API void VB_CTIPostFloat(int32_t line, const char* function, const float* values,
                                 const char* const* names, int32_t count);
// As VB_CTIPostFloat (type 60, values truncated), each datagram followed at once by a type 100
// datagram of the same variables with their exact values, for a studio that reads them.
SEXTANT_API void VB_CTIPostFloatExact(int32_t line, const char* function, const float* values,
                                      const char* const* names, int32_t count);
// `position`: 0 first of several, 5 (any other value) in the middle, -1 last, -100 alone.
SEXTANT_API void VB_CTIPostStr(int32_t line, const char* function, int32_t position,
                               const char* value, const char* name);
SEXTANT_API void VB_CTISetRunMode(int32_t line, const char* file);
// A pause of `ms` milliseconds on the wire after the report posted last, before the next one;
// returns at once.
SEXTANT_API void VB_CTIPostPause(int32_t ms);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(VB_SetStopST) == 254 && sizeof(VB_ClearStopST) == 254);
static_assert(sizeof(VB_ClearFileST) == 250 && sizeof(VB_PositionST) == 254);
static_assert(sizeof(VB_ValuesHeadST) == 28 && sizeof(VB_ValueST) == 24);
#endif
