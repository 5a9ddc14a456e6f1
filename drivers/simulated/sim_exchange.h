#pragma once
// SimExchange, the simulated exchange: a card driver (the five entry points of
// core/card_driver.h) whose lines a test drives. This header lists the control exports, looked
// up by name like the driver's own, for test peers in the same process; a peer in another
// process uses the loopback control socket (drivers/simulated/control_protocol.h).
//
// Configuration: SimConfigure, or else section "模拟交换机" of CTI.ini in the application
// directory, read by InitCard: "外线数" trunks (default 4), "内线数" extensions (default 4),
// "传真数" fax channels (default 0), "控制端口" the control socket's TCP port on 127.0.0.1
// (default 0: no socket), "首通道号" the absolute number of the first trunk (default 0).
// Channels are numbered trunks first from that number, then extensions, then fax channels. InitCard fails when the control port cannot be listened on.
//
// Trunks and extensions are named by their index within their group. Texts are NUL-terminated.
// The booleans are false, with nothing changed, when the card is not open, the index is out of
// range or the line is in no state for the event.
#include <cstdint>

extern "C" {
// Groups and control port for the next InitCard, instead of CTI.ini; false while the card is
// open or for a value out of range. A negative trunk count forgets the configuration, so the
// next InitCard reads CTI.ini again.
using SimConfigureFn = uint8_t (*)(int32_t trunks, int32_t users, int32_t faxes, int32_t controlPort);
// A call arrives on an idle trunk; numbers of at most 19 characters. Refused while the host
// has said it is not serving (card::kCmdHostState), as by a card whose trunks are all busy.
using SimIncomingCallFn = uint8_t (*)(int32_t trunk, const char* caller, const char* called);
// The caller presses keys (DTMF symbols 0-9 * # A-D) during a connected call.
using SimPressKeysFn = uint8_t (*)(int32_t trunk, const char* keys);
// The far end of a call hangs up (an offered, answered incoming or answered outgoing call).
using SimHangUpFn = uint8_t (*)(int32_t trunk);
// The caller on `trunk` says `length` A-law bytes; what streamed audio the trunk played since
// the last call (at most `size` bytes copied; the return is the whole length).
using SimSpeakFn = uint8_t (*)(int32_t trunk, const uint8_t* alaw, int32_t length);
using SimStreamedFn = int32_t (*)(int32_t trunk, uint8_t* buffer, int32_t size);
// The outgoing call that the trunk is dialling is answered / fails.
using SimAnswerOutgoingFn = uint8_t (*)(int32_t trunk);
using SimFailOutgoingFn = uint8_t (*)(int32_t trunk);
// An extension lifts its handset (answering it when it rings), dials, puts it down.
using SimUserOffHookFn = uint8_t (*)(int32_t user);
using SimUserDialFn = uint8_t (*)(int32_t user, const char* digits);
using SimUserOnHookFn = uint8_t (*)(int32_t user);
// The commands the driver received, oldest first, one per line ending in '\n', such as
// "1003 ch=2 data=/x/a.vox" or "1012 ch=1 caller=800000001 number=0012"; " refused" ends the
// line of a command that was not accepted. `channel` is an absolute channel number, or -1 for
// all. Writes at most `size` bytes with the NUL (null buffer: nothing) and returns the length
// of the whole text without the NUL, as snprintf does.
using SimCommandLogFn = int32_t (*)(int32_t channel, char* buffer, int32_t size);
// One line describing a trunk ("talking caller=… called=… keys=… dialled=0 outcome=0
// play=PATH|- record=PATH|- user=K|- bridge=T|-") or an extension ("off-hook ringing=0 hungup=0
// digits=… trunk=T|-"); written and measured like SimCommandLog; -1 when there is none.
using SimTrunkStateFn = int32_t (*)(int32_t trunk, char* buffer, int32_t size);
using SimUserStateFn = int32_t (*)(int32_t user, char* buffer, int32_t size);
// Every line idle and on-hook, recordings ended, the command log emptied; the card stays open.
using SimResetFn = void (*)();
// Load generation: every trunk idle for `delayMs` gets a call from `caller` to `called`, whose
// caller presses `keys` (may be empty) once the card answers; checked each time the host
// maintains the link (InitLink), on the host's own thread; none while the host is not
// serving. A null or empty caller turns it off;
// false for a negative delay, numbers over 19 characters or keys that are not DTMF. Closing the
// card or SimReset turns it off.
using SimAutoCallsFn = uint8_t (*)(const char* caller, const char* called, const char* keys, int32_t delayMs);
// Plays a driver of an older make: commands of `code` are refused (logged " refused", no
// effect) while `refuse` is nonzero; SimReset ends it.
using SimRefuseCommandFn = uint8_t (*)(int32_t code, uint8_t refuse);
// Every command the driver receives, as it arrives: the absolute channel, the code and the
// command's line as SimCommandLog writes it. Null turns it off; SimReset keeps it. Called
// with the exchange locked, on the sender's thread: the observer must not call the exchange.
using SimObserveCommandsFn = void (*)(void (*observer)(void* context, int32_t channel, int32_t code, const char* line),
                                      void* context);
// The port the control socket listens on; 0 when there is none.
using SimControlPortFn = int32_t (*)();
}
