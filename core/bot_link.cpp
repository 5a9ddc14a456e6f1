#include "core/bot_link.h"

#include <cstring>
#include <string>

#include "core/voice_step.h"
#include "debugwindow/lantern.h"
#include "engines/bot/bot_bridge.h"
#include "platform/app_dir.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "platform/text_format.h"

namespace halyard {
namespace {

constexpr const char* kSection = "语音机器人";
constexpr const char* kBotFailed = "通道 %d 语音机器人: %s";
constexpr int kEventsPerPass = 64;  // a pass takes at most this much of what the bot sent

struct Bridge {
  botlink::OpenFn open = nullptr;
  botlink::SendAudioFn audio = nullptr;
  botlink::SendTextFn text = nullptr;
  botlink::PollFn poll = nullptr;
  botlink::CloseFn close = nullptr;
  std::string error;
};

// The bridge module named in CTI.ini (桥接模块, default Ferry), loaded once.
const Bridge& TheBridge() {
  static const Bridge bridge = [] {
    Bridge b;
    const std::string name = xvc::ReadProfileString(xvc::ApplicationDirectory() + "CTI.ini", kSection, "桥接模块", "Ferry");
    std::string error;
    void* module = xvc::LoadModule(name, &error);
    if (module) {
      b.open = reinterpret_cast<botlink::OpenFn>(xvc::FindExport(module, "BotOpen"));
      b.audio = reinterpret_cast<botlink::SendAudioFn>(xvc::FindExport(module, "BotSendAudio"));
      b.text = reinterpret_cast<botlink::SendTextFn>(xvc::FindExport(module, "BotSendText"));
      b.poll = reinterpret_cast<botlink::PollFn>(xvc::FindExport(module, "BotPoll"));
      b.close = reinterpret_cast<botlink::CloseFn>(xvc::FindExport(module, "BotClose"));
    }
    if (!b.open || !b.audio || !b.text || !b.poll || !b.close) {
      b.open = nullptr;
      b.error = "桥接模块 " + name + " 无法载入" + (error.empty() ? "" : ": " + error);
    }
    return b;
  }();
  return bridge;
}

// The string value of `key` in a flat JSON object; nullopt when the text is not such an object
// or the key is missing. Numbers and literals are given as written.
bool JsonField(const std::string& json, const std::string& key, std::string* value) {
  size_t at = json.find_first_not_of(" \t\r\n");
  if (at == std::string::npos || json[at] != '{') return false;
  ++at;
  auto skip = [&] { at = json.find_first_not_of(" \t\r\n", at); };
  auto readString = [&](std::string* out) {
    if (at >= json.size() || json[at] != '"') return false;
    ++at;
    out->clear();
    while (at < json.size() && json[at] != '"') {
      char c = json[at++];
      if (c == '\\' && at < json.size()) {
        const char e = json[at++];
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        if (e == 'u') {  // kept as written: the bot's texts are UTF-8 anyway
          *out += "\\u";
          continue;
        }
      }
      *out += c;
    }
    if (at >= json.size()) return false;
    ++at;
    return true;
  };
  for (;;) {
    skip();
    if (at >= json.size()) return false;
    if (json[at] == '}') return false;
    std::string name, text;
    if (!readString(&name)) return false;
    skip();
    if (at >= json.size() || json[at] != ':') return false;
    ++at;
    skip();
    if (at < json.size() && json[at] == '"') {
      if (!readString(&text)) return false;
    } else {
      const size_t end = json.find_first_of(",}", at);
      if (end == std::string::npos) return false;
      text = json.substr(at, end - at);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      if (text.empty() || text[0] == '{' || text[0] == '[') return false;  // flat objects only
      at = end;
    }
    if (name == key) {
      *value = text;
      return true;
    }
    skip();
    if (at < json.size() && json[at] == ',') {
      ++at;
      continue;
    }
    return false;
  }
}

void Fail(const VoiceStep& s, const std::string& why) {
  AddCTIData(xvc::Format(kBotFailed, s.trunk(), why.c_str()).c_str());
  CloseBotLink(s.trunk(), s.op().botBridge);
  s.op().botBridge = 0;
  s.Complete(-1);
}

void End(const VoiceStep& s, const std::string& resultText) {
  if (CScriptVar* out = s.Arg(3)) *out = xvc::Utf8ToGbk(resultText);
  CloseBotLink(s.trunk(), s.op().botBridge);
  s.op().botBridge = 0;
  s.Complete(1);
}

}  // namespace

void CloseBotLink(int trunk, int64_t bridge) {
  if (bridge == 0) return;
  Core& core = TheCore();
  int32_t off = 0;
  core.Act(core.TrunkAbs(trunk), card::kCmdAudioStream, &off);
  if (TheBridge().close) TheBridge().close(bridge);
}

void BotLink(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkOperation& op = s->op();
  const Bridge& bridge = TheBridge();
  if (!op.active) {
    op.active = true;
    if (!bridge.open) {
      Fail(*s, bridge.error);
      return;
    }
    int32_t on = 1;
    if (!s->Act(card::kCmdAudioStream, &on)) {
      Fail(*s, "这个驱动不能传送通话的声音");
      return;
    }
    char caller[64] = {}, called[64] = {};
    s->Info(card::kInfoCaller, caller);
    s->Info(card::kInfoCalled, called);
    caller[19] = called[19] = '\0';
    const std::string start = "{\"type\":\"start\",\"trunk\":" + std::to_string(s->trunk()) +
                              ",\"caller\":" + xvc::JsonQuoted(xvc::GbkToUtf8(caller)) +
                              ",\"called\":" + xvc::JsonQuoted(xvc::GbkToUtf8(called)) +
                              ",\"text\":" + xvc::JsonQuoted(xvc::GbkToUtf8(s->TextArg(2))) + "}";
    op.botBridge = bridge.open(xvc::Utf8ToGbk(s->TextArg(1)).c_str(), start.c_str());
    op.botHeard = NowMs();
    if (op.botBridge <= 0) {
      op.botBridge = 0;
      Fail(*s, "桥接无法开始");
    }
    return;
  }
  // The caller's words since the last pass, to the bot.
  uint8_t audio[2000];
  card::AudioBlock block{audio, int32_t(sizeof audio), 0};
  if (s->Act(card::kCmdAudioRead, &block) && block.length > 0) bridge.audio(op.botBridge, audio, block.length);
  if (const char key = s->PendingKey()) {
    s->TakeKey();
    bridge.text(op.botBridge, ("{\"type\":\"key\",\"key\":\"" + std::string(1, key) + "\"}").c_str());
  }
  for (int i = 0; i < kEventsPerPass; ++i) {
    uint8_t buffer[65536];
    int32_t length = 0;
    const int32_t kind = bridge.poll(op.botBridge, buffer, sizeof buffer, &length);
    if (kind == botlink::kNone) break;
    op.botHeard = NowMs();
    const std::string data(reinterpret_cast<char*>(buffer), size_t(std::max(length, 0)));
    if (kind == botlink::kAudio) {
      card::AudioBlock play{buffer, 0, length};
      s->Act(card::kCmdAudioWrite, &play);  // beyond the queue's two seconds it is dropped
      continue;
    }
    if (kind == botlink::kClosed || kind == botlink::kFailed) {
      Fail(*s, kind == botlink::kClosed ? "机器人没有结束就关闭了连接 (" + data + ")" : data);
      return;
    }
    std::string type;
    if (!JsonField(data, "type", &type)) {
      Fail(*s, "机器人的消息不是 JSON 对象: " + data.substr(0, 60));
      return;
    }
    if (type == "clear") {
      s->Act(card::kCmdAudioFlush);  // the caller spoke over the bot
    } else if (type == "end") {
      std::string text;
      JsonField(data, "result", &text);
      End(*s, text);
      return;
    } else if (type == "transfer") {
      std::string target;
      JsonField(data, "target", &target);
      End(*s, "transfer:" + target);
      return;
    } else if (type == "hangup") {
      s->Act(card::kCmdHangUp);
      s->record().runState = 0;  // as downline: the host sees the call as over
      End(*s, "hangup");
      return;
    }
  }
  const int limit = s->IntArg(4, 0);
  if (limit > 0 && ElapsedMs(op.botHeard) > int64_t(SecondsToMs(limit)))
    Fail(*s, "机器人 " + std::to_string(limit) + " 秒没有回答");
}

}  // namespace halyard
