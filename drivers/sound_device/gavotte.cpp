// Gavotte: the exported C surface of the sound-card driver, looked up by name. One trunk whose
// signalling comes from the virtual telephone over UDP and whose audio goes through the sound
// device. The channel table lives from InitCard to CloseCard; the UDP endpoint and the phone
// table are made by the first InitCard and stay until the process ends.
//
// One lock guards the channel table, the phone table and the players and recorders: the UDP
// workers change the records while the host's thread reads them through GetChnInfo.
// No exception may leave: the callers are plain C calls.
//
// Files are the disk worker's (one xvc::SerialWorker): converting a ".vox" prompt into its WAV
// copy, checking a WAV prompt and reading its header, making a recording's file when it starts
// and writing and converting it when it ends. The host's commands only queue that work, in
// their own order, so the scheduling thread never waits for the disk, and a prompt queued
// after a recording of the same file reads the finished file. A play counts as playing from
// its command until the worker has started it (then until the player ends) or found it
// cannot be played. Each play and recording has a number: what the worker finds out late is
// dropped when the channel has had another play, stop or recording since.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audioconv/pumice.h"
#include "core/card_driver.h"
#include "drivers/sound_device/phone_signalling.h"
#include "drivers/sound_device/sound_device_profile.h"
#include "drivers/sound_device/sound_devices.h"
#include "drivers/sound_device/udp_endpoint.h"
#include "platform/app_dir.h"
#include "platform/private_files.h"
#include "platform/profile.h"
#include "platform/serial_worker.h"

#define GAVOTTE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using gavotte::ChannelRecord;

using gavotte::kDefaultPort;
using gavotte::kNullDeviceKey;
using gavotte::kPortKey;
using gavotte::kProfileName;
constexpr const char* kSection = gavotte::kProfileSection;
constexpr const char* kTempFolder = "TempWav";
constexpr const char* kVoxExtension = ".vox";
constexpr const char* kTrunkType = "外线";
constexpr int32_t kTrunkCount = 1;

// Under the driver's lock, like the channel table.
struct ChannelAudio {
  gavotte::Player player;
  gavotte::Recorder recorder;
  uint64_t playSerial = 0;    // the channel's last play, stop or reset
  bool playPending = false;   // that play waits for the disk worker: it counts as playing
  std::string playRefused;    // why the worker would not play it (shown with its end)
  uint64_t recordSerial = 0;  // the recording the last 1005 started
  // That recording's file could not be made or written (518); set by the disk worker.
  bool recordFailed = false;
  std::string shownPlay;  // the prompt whose start was shown and whose end is still to show
  gavotte::Streamer streamer;  // streamed audio for a bridge (1026-1029)
};

// The lines of "显示动作"; what the driver shows is spelled here.
constexpr const char* kShowCall = "声卡: 来电, 主叫 %d, 被叫 %d";
constexpr const char* kShowKeys = "声卡: 按键 %s";
constexpr const char* kShowPlay = "声卡: 放音 %s";
constexpr const char* kShowPlayEnded = "声卡: 放音结束 %s";
constexpr const char* kShowPlayStopped = "声卡: 停止放音 %s";
constexpr const char* kShowPlayRefused = "声卡: 拒绝放音 %s: %s";
constexpr const char* kBadWavHeader = "WAV 文件头前后矛盾";
constexpr const char* kUnsupportedWav = "WAV 格式不能转换 (只放 8000 Hz 单声道的 A 律、8 位或 16 位 PCM)";
constexpr const char* kShowRecord = "声卡: 录音 %s";
constexpr const char* kShowRecordStopped = "声卡: 停止录音";
constexpr const char* kShowHangUp = "声卡: 挂机";
constexpr const char* kShowCallerHungUp = "声卡: 对方挂机";

// Said on standard error, whether or not actions are shown: an operator must hear of these.
constexpr const char* kBadAddress = "声卡: 虚拟电话地址 %s 不是 IPv4 地址, 虚拟电话端口未打开";
constexpr const char* kPortFailed = "声卡: 虚拟电话端口 %s:%d 无法打开";
// Once per process: a sender that keeps trying must not fill the log.
constexpr const char* kFirstStray = "声卡: 忽略来自 %s:%d 的数据报, 它说的通话不是从那里打来的 (以后的只计数)";

bool g_showActions = false;  // set by InitCard
// Whether the host takes new calls (card::kCmdHostState); each InitCard starts serving unless
// its flags say the host has no flow yet (card::kInitWithoutFlow). Under
// g_lock, which every call datagram takes.
bool g_serving = true;

template <typename... Args>
std::string ActionLine(const char* format, Args... args) {
  if (!g_showActions) return {};
  char line[600];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// One write per line, after the driver's lock, so lines of several threads never mix.
void ShowLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout);
  }
  if (!lines.empty()) std::fflush(stdout);
}

template <typename... Args>
void Complain(const char* format, Args... args) {
  std::fprintf(stderr, format, args...);
  std::fputc('\n', stderr);
}

std::string Dotted(uint32_t ipv4) {
  in_addr raw{};
  raw.s_addr = htonl(ipv4);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

std::mutex g_lock;
std::vector<ChannelRecord> g_channels;
std::vector<std::unique_ptr<ChannelAudio>> g_audio;
// Numbers every play and recording of every card opened, so that a number outlives the card.
uint64_t g_serial = 0;
gavotte::PhoneTable* g_phones = nullptr;      // from the first InitCard to the end of the process
// Made by the first InitCard; its worker threads are stopped only when the process ends (this
// object is declared after everything its handler touches, so it is destroyed first).
std::unique_ptr<gavotte::UdpEndpoint> g_endpoint;
// Started by the first InitCard. Declared last: at the end of the process it is stopped
// first, and writes out what it still holds while the channels are there.
xvc::SerialWorker g_disk;

std::string ProfilePath() { return xvc::ApplicationDirectory() + kProfileName; }

std::optional<std::string> OnDatagram(const uint8_t* data, size_t length, gavotte::PhoneAddress from) {
  std::vector<std::string> lines;
  std::optional<std::string> reply;
  {
    std::lock_guard lock(g_lock);
    std::vector<ChannelRecord> before;
    if (g_showActions) before = g_channels;
    const uint64_t strays = g_phones->Strays();
    reply = gavotte::HandleDatagram(g_channels, *g_phones, data, length, from, g_serving);
    if (strays == 0 && g_phones->Strays() == 1) Complain(kFirstStray, Dotted(from.ipv4).c_str(), int(from.port));
    for (size_t i = 0; i < before.size() && i < g_channels.size(); ++i) {
      const ChannelRecord &was = before[i], &now = g_channels[i];
      if (was.lineState == 0 && now.lineState == 1) lines.push_back(ActionLine(kShowCall, now.caller, now.called));
      if (was.lineState == 1 && now.lineState == 0) lines.push_back(ActionLine(kShowCallerHungUp));
      if (now.lineState == 1 && now.digitCount > was.digitCount && was.digitCount >= 0)
        lines.push_back(ActionLine(kShowKeys, std::string(now.digits + was.digitCount,
                                                           size_t(now.digitCount - was.digitCount)).c_str()));
    }
  }
  ShowLines(lines);
  return reply;
}

bool InitUDP() {
  const int port = xvc::ReadProfileInt(ProfilePath(), kSection, kPortKey, kDefaultPort);
  if (port <= 0 || port > 65535) return false;
  std::string address = xvc::ReadProfileString(ProfilePath(), kSection, gavotte::kAddressKey, gavotte::kDefaultAddress);
  if (address.empty()) address = gavotte::kDefaultAddress;
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    Complain(kBadAddress, address.c_str());
    return false;
  }
  g_endpoint = std::make_unique<gavotte::UdpEndpoint>();
  if (g_endpoint->Start(ntohl(parsed.s_addr), uint16_t(port), OnDatagram)) return true;
  Complain(kPortFailed, address.c_str(), port);
  return false;
}

// A ".vox" path is played and recorded through a WAV file named after it in TempWav; any other
// path is used as it is.
std::string WavPathFor(const std::string& path) {
  const size_t vox = path.find(kVoxExtension);
  if (vox == std::string::npos) return path;
  const size_t slash = path.rfind('/', vox);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                       vox - (slash == std::string::npos ? 0 : slash + 1));
  return xvc::ApplicationDirectory() + kTempFolder + "/" + name + ".wav";
}

// What a command leaves for after the driver's lock: the UDP signalling takes the same lock
// for every datagram, and the disk worker takes it to hand back what it found.
struct AfterLock {
  std::vector<std::function<void()>> jobs;  // for the disk worker, in this order
  std::vector<std::string> lines;           // to show, with "显示动作"
};

void Finish(AfterLock& after) {
  ShowLines(after.lines);
  for (std::function<void()>& job : after.jobs) g_disk.Post(std::move(job));
}

// The channel's audio; none once the card was closed (a card opened again numbers its plays
// and recordings anew, past every number an older job holds). Under the lock.
ChannelAudio* AudioOf(int32_t channel) {
  return channel >= 0 && size_t(channel) < g_audio.size() ? g_audio[size_t(channel)].get() : nullptr;
}

// On the disk worker: the recording numbered `serial` could not be made or written. 518 says
// so while it is the channel's last recording.
void RecordFailed(int32_t channel, uint64_t serial) {
  std::lock_guard lock(g_lock);
  ChannelAudio* audio = AudioOf(channel);
  if (audio && audio->recordSerial == serial) audio->recordFailed = true;
}

// A recording taken off its recorder is written and converted by the disk worker.
void SaveRecording(AfterLock& after, int32_t channel, const ChannelAudio& audio,
                   std::optional<gavotte::FinishedRecording> recording) {
  if (!recording) return;
  after.jobs.push_back([channel, serial = audio.recordSerial, done = std::move(*recording)] {
    if (!done.Save()) RecordFailed(channel, serial);
  });
}

// The target is made (empty) when the recording starts, so that one that cannot be written
// fails recordvox while it runs rather than being lost when it ends.
void MakeRecordingFile(AfterLock& after, int32_t channel, uint64_t serial, const std::string& target) {
  after.jobs.push_back([channel, serial, target] {
    const int fd = xvc::OpenPrivateFile(target, 0);
    if (fd < 0) RecordFailed(channel, serial);
    else ::close(fd);
  });
}

// On the disk worker: a ".vox" prompt is converted into its WAV copy and a WAV prompt checked,
// the header read, and the play started, unless the channel has had another play, a stop or
// a reset since its command.
void PreparePlay(int32_t channel, uint64_t serial, const std::string& path, const std::string& wav) {
  std::optional<gavotte::WavSource> source;
  std::string refused;
  if (wav == path) {
    // The card could play more forms than the system's converters read, but a prompt that a
    // real line cannot play must not pass here unnoticed; and a header that contradicts itself
    // would play as noise. Refused, the play ends, as for a missing file.
    const int32_t check = CheckWave(wav.c_str());
    if (check == PUMICE_BAD_HEADER || check == PUMICE_UNSUPPORTED)
      refused = check == PUMICE_BAD_HEADER ? kBadWavHeader : kUnsupportedWav;
    else
      source = gavotte::ReadWavSource(wav);
  } else if (PcmtoWave(path.c_str(), wav.c_str()) == PUMICE_DONE) {
    source = gavotte::ReadWavSource(wav);
  }
  std::lock_guard lock(g_lock);
  ChannelAudio* audio = AudioOf(channel);
  if (!audio || audio->playSerial != serial) return;
  audio->playPending = false;
  audio->playRefused = refused;
  if (source) audio->player.Play(*source);
}

void Play(ChannelAudio& audio, int32_t channel, const std::string& path, AfterLock& after) {
  audio.player.Stop();
  after.lines.push_back(ActionLine(kShowPlay, path.c_str()));
  audio.shownPlay = path;
  audio.playSerial = ++g_serial;
  audio.playPending = true;
  audio.playRefused.clear();
  after.jobs.push_back([channel, serial = audio.playSerial, path, wav = WavPathFor(path)] {
    PreparePlay(channel, serial, path, wav);
  });
}

// Whatever the channel plays, or waits to play, ends.
void CancelPlay(ChannelAudio& audio) {
  audio.player.Stop();
  audio.playSerial = ++g_serial;
  audio.playPending = false;
  audio.playRefused.clear();
}

void StopAll(AfterLock& after) {
  for (size_t channel = 0; channel < g_audio.size(); ++channel) {
    ChannelAudio& audio = *g_audio[channel];
    CancelPlay(audio);
    SaveRecording(after, int32_t(channel), audio, audio.recorder.EndCapture());
  }
}

bool ValidChannel(int32_t channel) { return channel >= 0 && size_t(channel) < g_channels.size(); }

// The host's state: a call the phone makes from now on is refused while it is not serving.
// The driver never rings before it answers, so there is no caller left waiting to turn away.
uint8_t CardCommand(int32_t code, const void* data) {
  if (code != card::kCmdHostState || data == nullptr) return 0;
  int32_t state;
  std::memcpy(&state, data, sizeof state);
  if (state != card::kHostServing && state != card::kHostNoFlow && state != card::kHostDraining) return 0;
  std::lock_guard lock(g_lock);
  if (g_channels.empty()) return 0;  // the card is closed
  g_serving = state == card::kHostServing;
  return 1;
}

}  // namespace

GAVOTTE_EXPORT uint8_t InitCard(int32_t flags, int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser,
                                int32_t* userCount, int32_t* firstFax, int32_t* faxCount) {
  try {
    const bool nullDevice = xvc::ReadProfileInt(ProfilePath(), kSection, kNullDeviceKey, 0) != 0;
    g_showActions = xvc::ReadProfileInt(ProfilePath(), kSection, gavotte::kShowActionsKey, 0) != 0;
    gavotte::UseNullDevice(nullDevice);
    AfterLock after;
    std::unique_lock lock(g_lock);
    if (firstTrunk) *firstTrunk = 0;
    if (trunkCount) *trunkCount = kTrunkCount;
    if (firstUser) *firstUser = 0;
    if (userCount) *userCount = 0;
    if (firstFax) *firstFax = 0;
    if (faxCount) *faxCount = 0;
    StopAll(after);
    g_serving = (flags & card::kInitWithoutFlow) == 0;
    g_channels.assign(size_t(kTrunkCount), ChannelRecord{});
    g_audio.clear();
    for (int32_t i = 0; i < kTrunkCount; ++i) {
      g_channels[size_t(i)].index = i;
      g_audio.push_back(std::make_unique<ChannelAudio>());
    }
    xvc::MakePrivateFolder(xvc::ApplicationDirectory() + kTempFolder);
    if (g_phones == nullptr) {
      g_phones = new gavotte::PhoneTable;
      g_disk.Start();
      InitUDP();  // without the socket the channel simply never receives a call
    }
    lock.unlock();
    Finish(after);
    return 1;
  } catch (...) {
    return 0;
  }
}

GAVOTTE_EXPORT uint8_t InitLink() { return 1; }

GAVOTTE_EXPORT uint8_t CloseCard() {
  try {
    AfterLock after;
    {
      std::lock_guard lock(g_lock);
      StopAll(after);
      g_audio.clear();
      g_channels.clear();
    }
    Finish(after);
    // A closed card has written its recordings and prompt copies: nothing of it is left to
    // the worker.
    g_disk.Drain();
    return 1;
  } catch (...) {
    return 0;
  }
}

GAVOTTE_EXPORT int32_t GetChnInfo(int32_t channel, int32_t channelClass, int32_t code, char* buffer) {
  try {
    AfterLock after;
    const int32_t result = [&]() -> int32_t {
      std::lock_guard lock(g_lock);
      if (!ValidChannel(channel) || buffer == nullptr) return 0;
      ChannelRecord& c = g_channels[size_t(channel)];
      ChannelAudio& audio = *g_audio[size_t(channel)];
      switch (code) {
        case card::kInfoChannelType:
          std::strcpy(buffer, kTrunkType);
          return 1;
        case card::kInfoKey:
          buffer[0] = 0;
          if (c.digitCount <= 0) return 0;
          buffer[0] = c.digits[0];
          return 1;
        case card::kInfoNewCall:
        case card::kInfoInCall:
          buffer[0] = 0;
          return c.lineState == 1 ? 1 : 0;
        case card::kInfoPlayIdle:
          buffer[0] = 0;
          if (audio.playPending || audio.player.Playing()) return 0;
          // The end of a prompt shows when the host first finds the player idle, after why
          // it was refused, if it was.
          if (!audio.shownPlay.empty()) {
            if (!audio.playRefused.empty())
              after.lines.push_back(ActionLine(kShowPlayRefused, audio.shownPlay.c_str(), audio.playRefused.c_str()));
            after.lines.push_back(ActionLine(kShowPlayEnded, audio.shownPlay.c_str()));
            audio.shownPlay.clear();
          }
          audio.playRefused.clear();
          return 1;
        case card::kInfoRecording:
          buffer[0] = 0;
          if (audio.recorder.OverTime()) SaveRecording(after, channel, audio, audio.recorder.EndCapture());
          return audio.recorder.Recording() ? 1 : 0;
        case card::kInfoRecordFailed:
          buffer[0] = 0;
          return audio.recordFailed ? 1 : 0;
        case card::kInfoAudioQueued:
          buffer[0] = 0;
          return int32_t(audio.streamer.QueuedMs());
        case card::kInfoCalled:
          std::sprintf(buffer, "%d", c.called);
          return 0;
        case card::kInfoCaller:
          std::sprintf(buffer, "%d", c.caller);
          return 0;
        default:
          return 0;
      }
    }();
    Finish(after);
    return result;
  } catch (...) {
    return 0;
  }
}

GAVOTTE_EXPORT uint8_t ActChn(int32_t channel, int32_t channelClass, int32_t code, void* data) {
  try {
    if (channel == card::kWholeCard) return CardCommand(code, data);
    AfterLock after;
    const uint8_t result = [&]() -> uint8_t {
      std::lock_guard lock(g_lock);
      if (!ValidChannel(channel)) return 0;
      ChannelRecord& c = g_channels[size_t(channel)];
      ChannelAudio& audio = *g_audio[size_t(channel)];
      switch (code) {
        case card::kCmdReset:
          c.digitCount = 0;
          c.called = c.caller = 0;
          c.lineState = 0;
          std::memset(c.digits, 0, sizeof c.digits);
          CancelPlay(audio);
          audio.streamer.Stop();
          SaveRecording(after, channel, audio, audio.recorder.EndCapture());
          return 1;
        case card::kCmdFlushKeys:
          c.digitCount = 0;
          return 1;
        case card::kCmdTakeKey:
          if (c.digitCount > 0) {
            std::memmove(c.digits, c.digits + 1, size_t(c.digitCount - 1));
            --c.digitCount;
          }
          return 1;
        case card::kCmdPlay:
          if (data != nullptr) Play(audio, channel, static_cast<const char*>(data), after);
          return 1;
        case card::kCmdStopPlay:
          if ((audio.playPending || audio.player.Playing()) && !audio.shownPlay.empty())
            after.lines.push_back(ActionLine(kShowPlayStopped, audio.shownPlay.c_str()));
          audio.shownPlay.clear();
          CancelPlay(audio);
          return 1;
        case card::kCmdRecord:
          if (data != nullptr) {
            const auto* block = static_cast<const card::RecordBlock*>(data);
            const std::string target(block->path, strnlen(block->path, sizeof block->path));
            // A running one is saved first; a failure of its own is not the new one's.
            SaveRecording(after, channel, audio, audio.recorder.EndCapture());
            audio.recordSerial = ++g_serial;
            audio.recordFailed = false;
            MakeRecordingFile(after, channel, audio.recordSerial, target);
            after.lines.push_back(ActionLine(kShowRecord, target.c_str()));
            audio.recorder.Start(WavPathFor(target), target, uint32_t(std::max<int64_t>(0, int64_t(block->maxMs) + 2000)));
          }
          return 1;
        case card::kCmdStopRecord:
          if (audio.recorder.Recording()) after.lines.push_back(ActionLine(kShowRecordStopped));
          SaveRecording(after, channel, audio, audio.recorder.EndCapture());
          return 1;
        case card::kCmdAudioStream:
          if (data == nullptr) return 0;
          if (*static_cast<const int32_t*>(data) != 0) {
            audio.streamer.Start();
          } else {
            audio.streamer.Stop();
          }
          return 1;
        case card::kCmdAudioRead: {
          auto* block = static_cast<card::AudioBlock*>(data);
          if (block == nullptr || block->capacity < 0 || (block->capacity > 0 && block->data == nullptr)) return 0;
          block->length = int32_t(audio.streamer.Read(block->data, size_t(block->capacity)));
          return 1;
        }
        case card::kCmdAudioWrite: {
          const auto* block = static_cast<const card::AudioBlock*>(data);
          if (block == nullptr || block->length < 0 || (block->length > 0 && block->data == nullptr)) return 0;
          return audio.streamer.Write(block->data, size_t(block->length)) ? 1 : 0;
        }
        case card::kCmdAudioFlush:
          audio.streamer.Flush();
          return 1;
        case card::kCmdHangUp:
          // The phone must hear of it: otherwise its call stays up, and the host, which reads the
          // line state as "new call", would start the same call again on its next pass.
          if (c.lineState == 1) {
            after.lines.push_back(ActionLine(kShowHangUp));
            c.lineState = 0;
            if (g_endpoint != nullptr) g_endpoint->SendTo(gavotte::EncodeHangUp(c.caller), c.phone);
          }
          return 1;
        default:
          return 1;
      }
    }();
    Finish(after);
    return result;
  } catch (...) {
    return 0;
  }
}
