#pragma once
// The contract of a voice-bot bridge: a plug-in loaded by name (桥接模块 in section [语音机器人]
// of CTI.ini, default Ferry), as card drivers and speech engines are. The core's botlink
// function calls it on the scheduling thread, so no export may block: connections, handshakes
// and the network are the bridge's own threads' business.
//
//   int64_t BotOpen(const char* url, const char* startJson)
//       starts a bridge to a ws:// or wss:// URL; the first message, once connected, is the
//       text `startJson`. A handle above 0 (a bridge that fails later reports it by BotPoll).
//   int32_t BotSendAudio(int64_t bridge, const uint8_t* alaw, int32_t length)
//       the caller's audio (A-law, 8 kHz) as it comes; the bridge frames it for the bot.
//   int32_t BotSendText(int64_t bridge, const char* json)
//   int32_t BotPoll(int64_t bridge, uint8_t* buffer, int32_t size, int32_t* length)
//       the next event: 0 none, 1 audio from the bot (A-law) in buffer, 2 a text message,
//       3 the bot closed the bridge (its reason in buffer), 4 the bridge failed (why in buffer).
//   void BotClose(int64_t bridge)
#include <cstdint>

namespace botlink {

enum Event : int32_t { kNone = 0, kAudio = 1, kText = 2, kClosed = 3, kFailed = 4 };

using OpenFn = int64_t (*)(const char* url, const char* startJson);
using SendAudioFn = int32_t (*)(int64_t bridge, const uint8_t* alaw, int32_t length);
using SendTextFn = int32_t (*)(int64_t bridge, const char* json);
using PollFn = int32_t (*)(int64_t bridge, uint8_t* buffer, int32_t size, int32_t* length);
using CloseFn = void (*)(int64_t bridge);

}  // namespace botlink
