// Trellis: the exported C surface of the SIP/RTP card driver, looked up by name. Its trunks
// are SIP calls: a caller's INVITE rings a free trunk and is answered after the configured
// ring delay (the card contract has no answer command: the driver answers); the script's
// prompts, recordings and keys travel as RTP (G.711, RFC 4733) or SIP INFO. Its user channels
// are SIP phones (agents' extensions) that register with a password from CTI.ini.
//
// Threads (see sip_stack.h, media_engine.h, audio_files.h):
//   - the host's scheduling thread calls GetChnInfo and ActChn every pass; it only reads the
//     line table under per-line locks and queues work, never waiting on I/O;
//   - the SIP thread owns the SIP stack and every session;
//   - the media thread sends and receives RTP on a 20 ms clock;
//   - the audio worker reads prompts ahead and writes recordings.
// No exception may leave: the callers are plain C calls.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/card_driver.h"
#include "drivers/sip/audio_files.h"
#include "drivers/sip/line_table.h"
#include "drivers/sip/media_engine.h"
#include "drivers/sip/sip_config.h"
#include "drivers/sip/sip_stack.h"
#include "platform/app_dir.h"
#include "platform/private_files.h"

#define TRELLIS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using trellis::Line;
using trellis::Stage;

constexpr const char* kProfileName = "CTI.ini";
constexpr const char* kTempFolder = "TempWav";
constexpr const char* kTrunkType = "外线";
constexpr const char* kExtensionType = "内线";

void Log(const std::string& line) { std::fprintf(stderr, "Trellis: %s\n", line.c_str()); }

// Lines for the operator (a lock-out) go to the host's debug list window. The SIP thread must
// not wait for the window, so they are queued and handed over on the scheduling thread, in
// InitLink at the start of every pass. Without a host in the process (a test loading the
// driver alone) they go to the log at once.
class OperatorLines {
public:
  static constexpr size_t kMaxWaiting = 64;  // beyond it, older lines are already on screen late
  OperatorLines() { m_add = reinterpret_cast<AddLine>(dlsym(RTLD_DEFAULT, "AddCTIData")); }
  void Post(const std::string& line) {
    if (!m_add) {
      Log(line);
      return;
    }
    std::lock_guard lock(m_lock);
    if (m_waiting.size() < kMaxWaiting) m_waiting.push_back(line);
  }
  void Deliver() {
    if (!m_add) return;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(m_lock);
      if (m_waiting.empty()) return;
      lines.swap(m_waiting);
    }
    for (const std::string& line : lines) m_add(line.c_str());
  }

private:
  using AddLine = void (*)(const char*);
  AddLine m_add = nullptr;
  std::mutex m_lock;
  std::vector<std::string> m_waiting;
};

struct Driver {
  trellis::SipConfig config;
  trellis::LineTable lines;
  trellis::AudioWorker worker;
  trellis::MediaEngine media;
  trellis::SipStack sip;
  OperatorLines operatorLines;
  bool ready = false;
};

std::mutex g_initLock;  // InitCard and CloseCard only; the hot paths never take it
Driver* g_driver = nullptr;

// Each call's RTP socket and the SIP stack's own descriptors: 360 channels pass 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 8192);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Shutdown(Driver* d) {
  if (!d) return;
  d->sip.Stop();
  d->media.Stop();
  d->worker.Drain();
  d->worker.Stop();
}

void CopyText(char* buffer, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), 19);  // callers' buffers hold at least 20 bytes
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

int32_t TrunkInfo(Driver& d, int channel, int32_t code, char* buffer) {
  Line& line = d.lines.at(channel);
  switch (code) {
    case card::kInfoKey: {
      std::lock_guard lock(line.lock);
      buffer[0] = 0;
      if (line.keys.empty()) return 0;
      buffer[0] = line.keys.front();
      return 1;
    }
    case card::kInfoNewCall: {
      buffer[0] = 0;
      std::lock_guard lock(line.lock);
      if (line.stage == Stage::kAnswered) return 1;
      // The host has now seen this call's end: the line may take the next caller.
      if (line.stage == Stage::kEnded) line.stage = Stage::kIdle;
      return 0;
    }
    case card::kInfoPlayIdle:
      buffer[0] = 0;
      return d.media.Playing(channel) ? 0 : 1;
    case card::kInfoAudioQueued:
      buffer[0] = 0;
      return int32_t(d.media.QueuedAudioMs(channel));
    case card::kInfoRecording:
      buffer[0] = 0;
      return d.media.Recording(channel) ? 1 : 0;
    case card::kInfoRecordFailed:
      buffer[0] = 0;
      return d.media.RecordFailed(channel) ? 1 : 0;
    case card::kInfoInCall: {
      buffer[0] = 0;
      std::lock_guard lock(line.lock);
      // An outgoing call that still rings is a call in progress: a call-out bridged to it lasts.
      const Stage stage = line.stage;
      return stage == Stage::kAnswered || stage == Stage::kDialling || stage == Stage::kOutUp ? 1 : 0;
    }
    case card::kInfoCalled: {
      std::lock_guard lock(line.lock);
      CopyText(buffer, line.called);
      return 0;
    }
    case card::kInfoCaller: {
      std::lock_guard lock(line.lock);
      CopyText(buffer, line.caller);
      return 0;
    }
    case card::kInfoDialled: {
      std::lock_guard lock(line.lock);
      return line.dialled ? 1 : 0;
    }
    case card::kInfoCallOutcome: {
      std::lock_guard lock(line.lock);
      return line.outcome;
    }
    default:
      return 0;
  }
}

int32_t ExtensionInfo(Driver& d, int channel, int32_t code, char* buffer) {
  Line& line = d.lines.at(channel);
  std::lock_guard lock(line.lock);
  switch (code) {
    case card::kInfoOffHook:
      buffer[0] = 0;
      return line.offHook ? 1 : 0;
    case card::kInfoAgentHungUp:
      buffer[0] = 0;
      return line.hungUp ? 1 : 0;
    case card::kInfoDigitCount:
      return int32_t(line.dialledDigits.size());
    case card::kInfoDigits:
      CopyText(buffer, line.dialledDigits);
      return 0;
    default:
      return 0;
  }
}

// The script or the core ends a trunk's call: the SIP side says goodbye in the way the call's
// stage needs, and the line reports the end at once, as a telephone line does.
void HangUpTrunk(Driver& d, int channel) {
  Line& line = d.lines.at(channel);
  uint32_t generation;
  {
    std::lock_guard lock(line.lock);
    generation = line.generation;
    switch (line.stage) {
      case Stage::kAnswered:
        line.stage = Stage::kEnded;  // the host still has to see the end
        break;
      case Stage::kOffered:
      case Stage::kDialling:
      case Stage::kOutUp:
      case Stage::kOutFailed:
      case Stage::kOutEnded:
        // Never a call of the host's: free once the session is gone. The line moves on to a
        // generation of its own, so what the SIP thread still reports of the call it is ending
        // (failed, ended) is about that call and never lands on the idle line.
        line.stage = Stage::kIdle;
        line.generation = d.lines.NextGeneration();
        break;
      default:
        break;
    }
    line.keys.clear();
  }
  d.media.Disconnect(channel);
  d.sip.HangUp(channel, generation);
}

bool Dial(Driver& d, int channel, const card::DialBlock* block) {
  if (block == nullptr) return false;
  Line& line = d.lines.at(channel);
  uint32_t generation;
  {
    std::lock_guard lock(line.lock);
    if (line.stage != Stage::kIdle || line.sessionOpen) return false;
    generation = d.lines.NextGeneration();
    line.generation = generation;
    line.stage = Stage::kDialling;
    line.dialled = false;
    line.outcome = trellis::kOutcomeWaiting;
    line.caller = FieldText(block->caller, sizeof block->caller);
    line.called = FieldText(block->number, sizeof block->number);
    line.keys.clear();
  }
  d.sip.Dial(channel, generation, FieldText(block->caller, sizeof block->caller),
             FieldText(block->number, sizeof block->number));
  return true;
}

bool TrunkCommand(Driver& d, int channel, int32_t code, void* data) {
  switch (code) {
    case card::kCmdReset: {
      HangUpTrunk(d, channel);
      d.media.StopPlay(channel);
      d.media.StopRecord(channel);
      Line& line = d.lines.at(channel);
      std::lock_guard lock(line.lock);
      line.called.clear();
      line.caller.clear();
      line.keys.clear();
      return true;
    }
    case card::kCmdFlushKeys: {
      Line& line = d.lines.at(channel);
      std::lock_guard lock(line.lock);
      line.keys.clear();
      return true;
    }
    case card::kCmdTakeKey: {
      Line& line = d.lines.at(channel);
      std::lock_guard lock(line.lock);
      if (!line.keys.empty()) line.keys.pop_front();
      return true;
    }
    case card::kCmdPlay:
      if (data == nullptr) return false;
      d.media.Play(channel, static_cast<const char*>(data));
      return true;
    case card::kCmdStopPlay:
      d.media.StopPlay(channel);
      return true;
    case card::kCmdAudioStream:
      if (data == nullptr) return false;
      d.media.SetStreaming(channel, *static_cast<const int32_t*>(data) != 0);
      return true;
    case card::kCmdAudioRead: {
      auto* block = static_cast<card::AudioBlock*>(data);
      if (block == nullptr || block->capacity < 0 || (block->capacity > 0 && block->data == nullptr)) return false;
      block->length = int32_t(d.media.ReadAudio(channel, block->data, size_t(block->capacity)));
      return true;
    }
    case card::kCmdAudioWrite: {
      const auto* block = static_cast<const card::AudioBlock*>(data);
      if (block == nullptr || block->length < 0) return false;
      return d.media.WriteAudio(channel, block->data, size_t(block->length));
    }
    case card::kCmdAudioFlush:
      d.media.FlushAudio(channel);
      return true;
    case card::kCmdRecord: {
      if (data == nullptr) return false;
      const auto* block = static_cast<const card::RecordBlock*>(data);
      d.media.Record(channel, FieldText(block->path, sizeof block->path), block->maxMs);
      return true;
    }
    case card::kCmdStopRecord:
      d.media.StopRecord(channel);
      return true;
    case card::kCmdHangUp:
      HangUpTrunk(d, channel);
      return true;
    case card::kCmdDial:
      return Dial(d, channel, static_cast<const card::DialBlock*>(data));
    case card::kCmdConnectUser:
    case card::kCmdBridge: {
      if (data == nullptr) return false;
      const auto* pair = static_cast<const card::ChannelPair*>(data);
      if (!d.lines.Valid(pair->first) || !d.lines.Valid(pair->second)) return false;
      return d.media.Join(pair->first, pair->second);
    }
    case card::kCmdDisconnectUser: {
      // The conversation with the extension is over: its phone is hung up as well, so that it
      // is free (and not taken for a phone dialling out) when the next caller needs it.
      const auto* pair = static_cast<const card::ChannelPair*>(data);
      const int extension = pair ? pair->second : d.media.Partner(channel);
      d.media.Part(channel);
      if (d.lines.IsExtension(extension)) d.sip.DropExtension(extension);
      return true;
    }
    case card::kCmdUnbridge:
      d.media.Part(channel);
      return true;
    default:
      return true;
  }
}

bool ExtensionCommand(Driver& d, int channel, int32_t code) {
  Line& line = d.lines.at(channel);
  switch (code) {
    case card::kCmdRing: {
      uint32_t generation;
      {
        std::lock_guard lock(line.lock);
        // A phone that is not registered has nowhere to ring; one in a call is busy.
        if (!line.Registered(trellis::SteadyMs()) || line.sessionOpen || line.offHook) return false;
        generation = d.lines.NextGeneration();
        line.generation = generation;
        line.ringing = true;
        line.hungUp = false;
      }
      d.sip.Ring(channel, generation);
      return true;
    }
    case card::kCmdRelease: {
      // Stops the ringing; a phone that has answered keeps its call until it is disconnected.
      std::lock_guard lock(line.lock);
      if (!line.ringing) return true;
      line.ringing = false;
      d.sip.StopRinging(channel);
      return true;
    }
    default:
      return true;  // 1014, 1022-1024: tones of an analogue line, nothing to do on SIP
  }
}

// The host's state: while it is not serving, new calls and probes are answered 503 (see
// SipStack::SetServing); everything of the calls in progress goes on.
bool CardCommand(Driver& d, int32_t code, const void* data) {
  if (code != card::kCmdHostState || data == nullptr) return false;
  int32_t state;
  std::memcpy(&state, data, sizeof state);
  if (state != card::kHostServing && state != card::kHostNoFlow && state != card::kHostDraining) return false;
  d.sip.SetServing(state == card::kHostServing);
  return true;
}

}  // namespace

TRELLIS_EXPORT uint8_t InitCard(int32_t flags, int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser,
                                int32_t* userCount, int32_t* firstFax, int32_t* faxCount) {
  try {
    std::lock_guard init(g_initLock);
    if (g_driver != nullptr) {
      Shutdown(g_driver);
      delete g_driver;
      g_driver = nullptr;
    }
    const std::string home = xvc::ApplicationDirectory();
    std::vector<std::string> problems;
    auto d = std::make_unique<Driver>();
    d->config = trellis::ReadSipConfig(home + kProfileName, &problems);
    for (const std::string& p : problems) Log(p);
    const int trunks = d->config.trunks;
    const int extensions = int(d->config.extensions.size());
    d->lines.Reset(trunks, extensions);
    RaiseDescriptorLimit();
    xvc::MakePrivateFolder(home + kTempFolder);
    Driver* shown = d.get();
    d->worker.Start(home + kTempFolder, [shown](const std::string& line) { shown->operatorLines.Post(line); });
    std::string error;
    Driver* raw = d.get();
    auto keys = [raw](int channel, char key) { raw->lines.PushKey(channel, key); };
    d->media.SetSymmetric(d->config.symmetricRtp);
    if (!d->media.Start(d->config.localAddress, d->config.rtpFirstPort, d->config.rtpLastPort, trunks + extensions,
                        &d->worker, keys, d->config.keysRfc4733,
                        d->config.keysInband, &error) ||
        !d->sip.Start(d->config, &d->lines, &d->media, Log,
                      [raw](const std::string& line) { raw->operatorLines.Post(line); }, &error,
                      (flags & card::kInitWithoutFlow) == 0)) {
      Log(error);
      Shutdown(d.get());
      return 0;
    }
    Log("SIP " + d->config.localAddress + ":" + std::to_string(d->config.sipPort) + ", " + std::to_string(trunks) +
        " 外线, " + std::to_string(extensions) + " 内线");
    if (firstTrunk) *firstTrunk = 0;
    if (trunkCount) *trunkCount = trunks;
    if (firstUser) *firstUser = trunks;
    if (userCount) *userCount = extensions;
    if (firstFax) *firstFax = 0;
    if (faxCount) *faxCount = 0;
    d->ready = true;
    g_driver = d.release();
    return 1;
  } catch (...) {
    return 0;
  }
}

TRELLIS_EXPORT uint8_t InitLink() {
  try {
    if (Driver* d = g_driver) d->operatorLines.Deliver();
    return 1;
  } catch (...) {
    return 1;
  }
}

// What the driver has counted since InitCard, one "name value" line each, for monitoring and
// for tests: packets that were dropped are counted here, never silently lost. Writes at most
// `size` bytes (NUL-terminated) and returns the length of the whole text.
TRELLIS_EXPORT int32_t TrellisStats(char* buffer, int32_t size) {
  try {
    Driver* d = g_driver;
    if (d == nullptr) return 0;
    const trellis::MediaCounters& m = d->media.counters();
    trellis::SipCounters& sip = d->sip.counters();
    const std::pair<const char*, uint64_t> rows[] = {
        {"rtp_packets_in", m.packetsIn},
        {"rtp_packets_out", m.packetsOut},
        {"rtp_dropped_wrong_source", m.droppedWrongSource},
        {"rtp_dropped_malformed", m.droppedMalformed},
        {"rtp_dropped_other_payload", m.droppedOtherPayload},
        {"srtp_dropped_unauthenticated", m.droppedUnauthenticated},
        {"srtp_packets_out", m.srtpOut},
        {"srtp_packets_in", m.srtpIn},
        {"keys_from_rtp", m.keys},
        {"media_late_ticks", m.lateTicks},
        {"rtp_latched", m.latched},
        {"media_jitter_p99_us", m.JitterP99Us()},
        {"record_blocks_dropped", d->worker.droppedBlocks()},
        {"sip_invites", sip.invites},
        {"sip_answered", sip.answered},
        {"sip_refused_busy", sip.refusedBusy},
        {"sip_refused_codec", sip.refusedCodec},
        {"sip_refused_auth", sip.refusedAuth},
        {"sip_refused_source", sip.refusedSource},
        {"sip_refused_dial_rule", sip.refusedDialRule},
        {"sip_refused_locked", sip.refusedLocked},
        {"sip_refused_not_serving", sip.refusedNotServing},
        {"sip_auth_failures", sip.authFailures},
        {"sip_lockouts", sip.lockouts},
    };
    std::string text;
    for (const auto& [name, value] : rows) text += std::string(name) + " " + std::to_string(value) + "\n";
    if (buffer != nullptr && size > 0) {
      const size_t n = std::min(text.size(), size_t(size) - 1);
      std::memcpy(buffer, text.data(), n);
      buffer[n] = 0;
    }
    return int32_t(text.size());
  } catch (...) {
    return 0;
  }
}

TRELLIS_EXPORT uint8_t CloseCard() {
  try {
    std::lock_guard init(g_initLock);
    Shutdown(g_driver);
    delete g_driver;
    g_driver = nullptr;
    return 1;
  } catch (...) {
    return 0;
  }
}

TRELLIS_EXPORT int32_t GetChnInfo(int32_t channel, int32_t channelClass, int32_t code, char* buffer) {
  try {
    (void)channelClass;
    Driver* d = g_driver;
    if (d == nullptr || buffer == nullptr || !d->lines.Valid(channel)) return 0;
    if (code == card::kInfoChannelType) {
      std::strcpy(buffer, d->lines.IsExtension(channel) ? kExtensionType : kTrunkType);
      return 1;
    }
    return d->lines.IsExtension(channel) ? ExtensionInfo(*d, channel, code, buffer) : TrunkInfo(*d, channel, code, buffer);
  } catch (...) {
    return 0;
  }
}

TRELLIS_EXPORT uint8_t ActChn(int32_t channel, int32_t channelClass, int32_t code, void* data) {
  try {
    (void)channelClass;
    Driver* d = g_driver;
    if (d != nullptr && channel == card::kWholeCard) return CardCommand(*d, code, data) ? 1 : 0;
    if (d == nullptr || !d->lines.Valid(channel)) return 0;
    return (d->lines.IsExtension(channel) ? ExtensionCommand(*d, channel, code) : TrunkCommand(*d, channel, code, data)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
