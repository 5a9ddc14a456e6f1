// The voice functions that work on the calling trunk alone: playing with key collection,
// recording, reading out values, the call's numbers, hanging up and waiting. The first call
// of a function on a trunk (operation not active) starts the work; each later call, one per
// scheduling pass, looks at the driver and either returns with the flag still 0 or completes.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/read_out.h"
#include "core/speech.h"
#include "core/voice_functions.h"
#include "core/voice_step.h"
#include "debugwindow/lantern.h"
#include "platform/app_dir.h"
#include "platform/encoding.h"
#include "platform/script_path.h"
#include "platform/text_format.h"

namespace halyard {
namespace {

// The digit buffer holds 19 key-presses and its NUL; a larger maximum collects 19.
constexpr int kMaxDigits = int(sizeof(TrunkOperation::digits)) - 1;
// A read-out value is read from at most 99 characters of its text.
constexpr size_t kReadOutTextMax = 99;
// Numbers read from the driver are at most 19 characters, as its number fields are.
constexpr size_t kNumberMax = 19;
constexpr const char* kRecordFailed = "通道 %d 录音失败: %s";
constexpr const char* kSpeechFailed = "通道 %d 语音合成失败: %s";

// The syllables and the recording beep live in the application directory, or, in an
// installed system that has no copy of its own, among the shipped files.
std::string SyllablePath(const std::string& name) {
  return xvc::ApplicationFile("SysVox/" + name + ".vox");
}
const char* const kBeep = "duo";

void CopyText(char* field, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// ---- playvox ----------------------------------------------------------------------------

// The file is read from the arguments only when a play starts: the step that merely waits
// for the play to end runs on every pass and needs no path.
struct PlayArgs {
  int repeat;
  int64_t pauseMs;
  bool keys;
  int maxDigits;
  char terminator;
};

PlayArgs ReadPlayArgs(const VoiceStep& s) {
  // A repeat count of 0 or less would never be reached by the plays started: it plays once.
  return {std::max(1, s.IntArg(2, 1)), int64_t(s.IntArg(3, 0)) * 1000, s.IntArg(4, 0) != 0,
          std::min(s.IntArg(6, 0), kMaxDigits), s.KeyArg(7)};
}

void StartPlay(const VoiceStep& s, const PlayArgs& a) {
  TrunkOperation& op = s.op();
  s.SetResult(1);
  s.Play(s.FileArg(1));
  op.playing = true;
  ++op.playsStarted;
}

void FirstPlay(const VoiceStep& s, const PlayArgs& a) {
  TrunkOperation& op = s.op();
  if (op.playing) {
    if (s.Info(card::kInfoPlayIdle) == 0) s.Act(card::kCmdStopPlay);
    op.playing = false;
  }
  if (a.keys) {
    s.Act(card::kCmdFlushKeys);
    op.digitCount = 0;
    std::memset(op.digits, 0, sizeof op.digits);
  }
  StartPlay(s, a);
  op.active = true;
}

// A key stops the play; the digits or the terminator may complete the operation. True when
// it did.
bool TakeKey(const VoiceStep& s, const PlayArgs& a, char key, int digitsArg = 5) {
  TrunkOperation& op = s.op();
  s.TakeKey();
  const bool terminator = a.terminator != '\0' && key == a.terminator;
  if (!terminator && op.digitCount < kMaxDigits) {
    op.digits[op.digitCount++] = key;
    op.digits[op.digitCount] = '\0';
  }
  if (s.Info(card::kInfoPlayIdle) == 0) s.Act(card::kCmdStopPlay);
  op.playing = false;
  op.lastPlayEnd = NowMs();
  if (op.digitCount != a.maxDigits && !terminator) return false;
  if (CScriptVar* digits = s.Arg(digitsArg)) *digits = std::string(op.digits);
  s.Complete(1);
  return true;
}

// ---- recordvox --------------------------------------------------------------------------

// The file a recording goes to. A relative path is taken against the application directory,
// and the folders it names are made there, outermost first, so that a script can record into
// "rec\2024\x.vox" without preparing them. Whether the recording then succeeds is the
// driver's concern.
std::string PrepareRecordPath(const std::string& gbkPath) {
  const std::string path = xvc::ScriptPathToFs(gbkPath, "");
  if (!path.empty() && path.front() == '/') return path;
  const std::string base = xvc::ApplicationDirectory();
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::error_code ignored;
    std::filesystem::create_directory(base + path.substr(0, slash), ignored);
  }
  return base + path;
}

// False when the driver refused the recording.
bool StartRecording(const VoiceStep& s, int maxSeconds) {
  TrunkOperation& op = s.op();
  card::RecordBlock block{};
  CopyText(block.path, sizeof block.path, PrepareRecordPath(s.TextArg(1)));
  block.maxMs = SecondsToMs(maxSeconds);
  if (!s.Act(card::kCmdRecord, &block)) return false;
  s.Act(card::kCmdFlushKeys);
  op.recording = true;
  op.recordStart = NowMs();
  return true;
}

// A recording that cannot be written is not a recording: the flow learns it from the result
// -1 at once, instead of 0 or 1 for a file that holds nothing, and the operator reads why.
void FailRecording(const VoiceStep& s) {
  s.Act(card::kCmdStopRecord);
  AddCTIData(xvc::Format(kRecordFailed, s.trunk(), xvc::GbkToUtf8(s.TextArg(1)).c_str()).c_str());
  s.Complete(-1);
}

// ---- playtts ----------------------------------------------------------------------------

// The value's text, cut to what the read-out reads, never inside a two-byte character.
std::string ReadOutText(const VoiceStep& s) {
  std::string text = s.TextArg(1);
  if (text.size() <= kReadOutTextMax) return text;
  size_t cut = 0;
  while (cut < text.size()) {
    const size_t length = uint8_t(text[cut]) >= 0x81 ? 2 : 1;
    if (cut + length > kReadOutTextMax) break;
    cut += length;
  }
  text.resize(cut);
  return text;
}

// Builds the trunk's read-out list. The list keeps syllable names rather than whole paths:
// a path in the application directory may be longer than a list entry, a name never is.
// False when the value cannot be read out, or needs more files than the list holds.
bool PrepareReadOut(const VoiceStep& s) {
  TrunkOperation& op = s.op();
  const auto names = BuildReadOut(ReadOutText(s), s.IntArg(2, -1));
  if (!names || names->size() > size_t(kReadOutFiles)) return false;
  auto& files = s.record().readOutFiles;
  if (files.size() < size_t(kReadOutFiles)) files.resize(size_t(kReadOutFiles));
  for (size_t i = 0; i < names->size(); ++i) CopyText(files[i].data(), files[i].size(), (*names)[i]);
  op.readOutCount = int(names->size());
  op.readOutNext = 0;
  op.readOutPrepared = true;
  return true;
}

std::string ReadNumber(const VoiceStep& s, int32_t code) {
  char number[64] = {};
  s.Info(code, number);
  number[kNumberMax] = '\0';
  return number;
}

void GetNumber(CParamList* params, CScriptVar* result, int32_t code) {
  auto s = VoiceStep::Begin(params, result, ResultStart::kEmptyText);
  if (!s) return;
  s->op().active = true;
  s->Complete(ReadNumber(*s, code));
}

}  // namespace

void PlayVox(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  const PlayArgs a = ReadPlayArgs(*s);
  TrunkOperation& op = s->op();
  if (!op.active) {
    FirstPlay(*s, a);
    return;
  }
  if (op.playing && s->Info(card::kInfoPlayIdle) != 0) {
    op.playing = false;
    op.lastPlayEnd = NowMs();
  }
  if (!op.playing && ElapsedMs(op.lastPlayEnd) > a.pauseMs) {
    if (op.playsStarted == a.repeat) {
      s->Complete(0);
      return;
    }
    StartPlay(*s, a);
  }
  if (!a.keys) return;
  if (const char key = s->PendingKey()) TakeKey(*s, a, key);
}

void RecordVox(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkOperation& op = s->op();
  const bool beep = s->IntArg(2, 0) != 0;
  const char stopKey = s->KeyArg(3);
  const int maxSeconds = s->IntArg(4, 0);
  if (!op.active) {
    if (beep && !op.beepPlaying) {
      s->Play(SyllablePath(kBeep));
      op.beepPlaying = true;
    }
    op.active = true;
    return;
  }
  if (s->Info(card::kInfoPlayIdle) == 0) return;  // the beep is still sounding
  if (!op.recording && !StartRecording(*s, maxSeconds)) {
    FailRecording(*s);
    return;
  }
  if (s->Info(card::kInfoRecordFailed) != 0) {
    FailRecording(*s);
    return;
  }
  if (ElapsedMs(op.recordStart) >= int64_t(SecondsToMs(maxSeconds))) {
    s->Act(card::kCmdStopRecord);
    s->Complete(0);
    return;
  }
  // Keys other than the stop key are discarded, one per step, so a stop key right behind
  // another key still ends the recording.
  if (const char key = s->PendingKey()) {
    s->TakeKey();
    if (stopKey != '\0' && key == stopKey) {
      s->Act(card::kCmdStopRecord);
      s->Complete(1);
    }
  }
}

void PlayTts(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkOperation& op = s->op();
  if (!op.readOutPrepared) {
    // A value that cannot be read out completes at once, so the script goes on.
    op.active = true;
    if (!PrepareReadOut(*s)) s->Complete(0);
    return;
  }
  // The first syllable starts without waiting; each next one, and the completion, once the
  // one before has ended.
  const bool first = op.readOutNext == 0;
  if (!first && s->Info(card::kInfoPlayIdle) == 0) return;
  if (op.readOutNext < op.readOutCount) {
    s->Play(SyllablePath(s->record().readOutFiles[size_t(op.readOutNext++)].data()));
    op.playing = true;
    return;
  }
  s->Complete(1);
}

// playtext(text, keys allowed, digit variable, maximum digits, terminator): the text goes to the
// speech engine's worker at the first call; each pass then looks whether it is spoken, plays
// the file once it is, and collects keys as playvox does. -1 when it cannot be spoken.
void PlayText(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  const PlayArgs a{1, 0, s->IntArg(2, 0) != 0, std::min(s->IntArg(4, 0), kMaxDigits), s->KeyArg(5)};
  TrunkOperation& op = s->op();
  if (!op.active) {
    if (op.playing) {
      if (s->Info(card::kInfoPlayIdle) == 0) s->Act(card::kCmdStopPlay);
      op.playing = false;
    }
    if (a.keys) {
      s->Act(card::kCmdFlushKeys);
      op.digitCount = 0;
      std::memset(op.digits, 0, sizeof op.digits);
    }
    TheSpeech().Request(s->trunk(), s->TextArg(1));
    op.speechAsked = true;
    op.active = true;
    return;
  }
  if (op.speechAsked) {
    std::string path, error;
    switch (TheSpeech().Poll(s->trunk(), &path, &error)) {
      case SpeechService::State::kPending:
        return;
      case SpeechService::State::kReady:
        TheSpeech().Forget(s->trunk());
        op.speechAsked = false;
        s->Play(path);
        op.playing = true;
        op.playsStarted = 1;
        return;
      default:
        TheSpeech().Forget(s->trunk());
        AddCTIData(xvc::Format(kSpeechFailed, s->trunk(), error.c_str()).c_str());
        s->Complete(-1);
        return;
    }
  }
  // From here as playvox with one play and no pause: keys that follow the first one still
  // count while they come within the pass in which the play ended.
  if (op.playing && s->Info(card::kInfoPlayIdle) != 0) {
    op.playing = false;
    op.lastPlayEnd = NowMs();
  }
  if (!op.playing && ElapsedMs(op.lastPlayEnd) > a.pauseMs) {
    s->Complete(0);
    return;
  }
  if (a.keys)
    if (const char key = s->PendingKey()) TakeKey(*s, a, key, 3);
}

void GetDiaTel(CParamList* params, CScriptVar* result) { GetNumber(params, result, card::kInfoCaller); }

void GetReDiaTel(CParamList* params, CScriptVar* result) { GetNumber(params, result, card::kInfoCalled); }

void GetAllTel(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result, ResultStart::kOne);
  if (!s) return;
  CScriptVar* caller = s->Arg(1);
  CScriptVar* called = s->Arg(2);
  if (caller) *caller = "";
  if (called) *called = "";
  s->op().active = true;
  const std::string callerNumber = ReadNumber(*s, card::kInfoCaller);
  const std::string calledNumber = ReadNumber(*s, card::kInfoCalled);
  if (caller) *caller = callerNumber;
  if (called) *called = calledNumber;
  s->Complete(1);
}

void DownLine(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  s->op().active = true;
  const bool accepted = s->Act(card::kCmdHangUp);
  s->Complete(accepted ? 1 : 0);
  s->record().runState = 0;  // as SetEndTrunk: the host sees the call as over
}

void WaitTime(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkOperation& op = s->op();
  if (!op.active) {
    op.active = true;
    op.waitStart = NowMs();
    return;
  }
  if (ElapsedMs(op.waitStart) > int64_t(s->IntArg(1, 0))) s->Complete(1);
}

}  // namespace halyard
