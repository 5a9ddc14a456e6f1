#pragma once
// Lantern, the debug list window: a floating window in which the core and the host drop
// progress lines for the operator, newest on top. Lines are never removed; the window, once
// created, lives until the process ends and closing it only hides it.
#include <cstdint>

#define LANTERN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Shows the window, creating it on the first call at the top-left corner of the screen.
// True when the window exists afterwards (the second and later calls only show it again).
// A process without a QApplication has no screen: the result is false there, and the lines
// go to standard output instead (see AddCTIData). May be called from any thread; the window
// is always created on, and belongs to, the GUI thread.
LANTERN_EXPORT uint8_t CreateShow();

// Inserts `utf8Text` as the new first line of the window. The text is UTF-8 (callers holding
// GBK convert it first) and is copied; a null text adds nothing.
// - On the GUI thread the line is inserted directly; from any other thread the call waits
//   until the GUI thread has inserted it, so the GUI thread must not be blocked waiting for
//   the caller meanwhile.
// - In a process with a QApplication but no window yet, the text is dropped: it will not
//   appear when the window is created later.
// - In a process without a QApplication the text is written to standard output with a
//   newline and flushed, so that a headless host still shows its progress.
LANTERN_EXPORT void AddCTIData(const char* utf8Text);

// Hands every line of AddCTIData to `observer` instead of the window or standard output, on
// the thread that added it; null restores them. A flow-test runner keeps the lines of each
// call for its report, and its own output stays readable.
LANTERN_EXPORT void LanternObserveLines(void (*observer)(void* context, const char* utf8Text), void* context);

}  // extern "C"
