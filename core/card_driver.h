#pragma once
// The card-driver contract: every piece of telephone hardware is reached through a driver
// library with five exported entry points. Channels are numbered in one absolute range that
// InitCard reports as three groups (trunks, user channels, fax channels); every call passes an
// absolute channel number (or kWholeCard, for the one command about the card as a whole) and
// the channel class 1. Information codes ask the driver about a
// channel; command codes tell it to act. Paths given to a driver (plays, recordings) are
// file-system paths: UTF-8 with '/', already taken against the application directory.
#include <cstddef>
#include <cstdint>

extern "C" {
using InitCardFn = uint8_t (*)(int32_t flags, int32_t* firstTrunk, int32_t* trunkCount,
                               int32_t* firstUser, int32_t* userCount, int32_t* firstFax,
                               int32_t* faxCount);
using InitLinkFn = uint8_t (*)();
using GetChnInfoFn = int32_t (*)(int32_t channel, int32_t channelClass, int32_t code, char* buffer);
using ActChnFn = uint8_t (*)(int32_t channel, int32_t channelClass, int32_t code, void* data);
using CloseCardFn = uint8_t (*)();
}

namespace card {

inline constexpr int32_t kChannelClass = 1;  // the only class the system uses

// Information codes (GetChnInfo).
enum Info : int32_t {
  kInfoChannelType = 501,  // buffer: the channel's type as text
  kInfoKey = 502,          // buffer[0]: the first buffered key, left in the buffer; nonzero when one waits
  kInfoNewCall = 503,      // nonzero when a new incoming call is present
  kInfoPlayIdle = 504,     // nonzero when no playback is running
  kInfoRecording = 505,    // nonzero while recording
  kInfoInCall = 506,       // nonzero while the trunk is in a call
  kInfoCalled = 507,       // buffer: the called number
  kInfoCaller = 508,       // buffer: the caller's number
  kInfoOffHook = 509,      // user channel: nonzero while off-hook
  kInfoAgentHungUp = 511,  // user channel: nonzero when the extension has hung up
  kInfoDialled = 512,      // nonzero once an outgoing call has finished dialling
  kInfoCallOutcome = 513,  // 1 answered, 2 failed, other: still waiting
  kInfoDigitCount = 516,   // user channel: digits dialled so far
  kInfoDigits = 517,       // user channel: buffer receives the dialled digits
  // Nonzero when the recording started by the last 1005 could not be written (its file could
  // not be made, or a write failed). A driver that writes recordings in the background finds
  // out late; one that could tell at once may also refuse 1005 itself.
  kInfoRecordFailed = 518,
  // Milliseconds of streamed audio (1028) still queued to be played to the caller.
  kInfoAudioQueued = 519,
};

// Command codes (ActChn).
enum Command : int32_t {
  kCmdReset = 1001,
  kCmdFlushKeys = 1002,
  kCmdPlay = 1003,         // data: NUL-terminated path
  kCmdStopPlay = 1004,
  kCmdRecord = 1005,       // data: RecordBlock
  kCmdStopRecord = 1006,
  kCmdHangUp = 1007,
  kCmdRing = 1008,         // user channel
  kCmdRelease = 1009,      // user channel: stop ringing and release
  kCmdConnectUser = 1010,  // data: ChannelPair (trunk, user channel)
  kCmdDisconnectUser = 1011,
  kCmdDial = 1012,         // data: DialBlock
  kCmdUserCallEnded = 1014,
  kCmdBridge = 1020,       // data: ChannelPair (trunk, trunk)
  kCmdUnbridge = 1021,
  kCmdOffHookFirst = 1022,
  kCmdOffHookSecond = 1023,
  kCmdFirstDigit = 1024,
  kCmdTakeKey = 1025,      // remove only the first buffered key; a driver that refuses it
                           // (returns 0) has its whole buffer flushed with 1002 instead
  // Streamed audio, for bridges to programs outside (a voice bot). All of it is A-law at
  // 8000 Hz. 1026 with data int32_t* 1 starts the stream: from then on the driver keeps the
  // caller's audio as it arrives for 1027 (at most a second; older audio is dropped) and plays
  // what 1028 queues ahead of any prompt; with 0 it stops, dropping what was kept and queued.
  kCmdAudioStream = 1026,
  kCmdAudioRead = 1027,    // data: AudioBlock: up to `capacity` bytes of the caller's audio
                           // kept since the last read into `data`; `length` says how many
  kCmdAudioWrite = 1028,   // data: AudioBlock: `length` bytes queued to play after what is
                           // queued; refused (0) when the queue would hold more than 2 s
  kCmdAudioFlush = 1029,   // drops the queued audio at once (the caller spoke over it)
  // The host's state, on channel kWholeCard; data: a const int32_t holding a HostState.
  // Sent once the card is up and whenever the state changes, from any of the host's threads
  // but never from two at once. While the host is not serving, the driver takes no new
  // incoming call: it turns a caller away as it does when every trunk is busy (SIP: 503 with
  // Retry-After; OPTIONS is answered 503 too, so that a balancer probing the host stops
  // sending it calls). When the command returns, every call the host is still to see is
  // already waiting to be reported with 503: a caller the driver was still ringing is turned
  // away, so that a host counting its calls down to none does not miss one. Calls in progress
  // and their signalling, outgoing calls and extensions go on as before. Until told, a driver
  // is serving (unless InitCard had kInitWithoutFlow), as it is for a host that never sends
  // this. Nonzero when it was understood.
  kCmdHostState = 1030,
};

inline constexpr int32_t kWholeCard = -1;  // the channel of commands about the card as a whole

// Flags of InitCard. The core always passes kInitStandard. A host that loads its flow only
// after the card is up adds kInitWithoutFlow: the card then starts as if told kHostNoFlow
// (kCmdHostState), so that not even the first caller is taken before the host has a flow to
// serve it with.
inline constexpr int32_t kInitStandard = 1;
inline constexpr int32_t kInitWithoutFlow = 2;

// ORDER host-states: the host's own state enum and the metrics' labels follow these values.
enum HostState : int32_t {
  kHostServing = 0,   // a flow is loaded: new calls are taken
  kHostNoFlow = 1,    // no flow to run a call on (before the first load, or after it failed)
  kHostDraining = 2,  // stopping: the calls in progress run to their end, no new ones
};

inline constexpr size_t kAudioKeptBytes = 8000;      // what 1027 can find: a second
inline constexpr size_t kAudioQueueBytes = 2 * 8000;  // what 1028 may queue: two seconds

#pragma pack(push, 1)
struct RecordBlock {
  char path[300];
  int32_t maxMs;
};
struct DialBlock {
  char caller[20];
  char number[20];
};
struct ChannelPair {
  int32_t first;
  int32_t second;
};
struct AudioBlock {
  uint8_t* data;
  int32_t capacity;
  int32_t length;
};
#pragma pack(pop)
static_assert(sizeof(RecordBlock) == 304 && sizeof(DialBlock) == 40 && sizeof(ChannelPair) == 8);

}  // namespace card
