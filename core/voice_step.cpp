/*
 * Carries one pass of a voice function from entry to completion. Begin checks the driver, the list
 * and the trunk, then clears the flag and sets the starting result. The argument readers turn
 * script values into C++ ones, and driver commands go to the trunk's channel. Complete stores the
 * result, and Finish raises the flag and resets the operation; a pass that returns without
 * Complete leaves the flag 0.
 */
#include "core/voice_step.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/script_path.h"

namespace halyard {

uint32_t NowMs() { return xvc::SystemClock().TickMs(); }

// Multiplies in 64 bits, then clamps: 3,000,000 seconds would be 3,000,000,000 ms and comes back
// as 2,147,483,647.
int32_t SecondsToMs(int seconds) {
  const int64_t ms = int64_t(seconds) * 1000;
  return ms > INT32_MAX ? INT32_MAX : ms < INT32_MIN ? INT32_MIN : int32_t(ms);
}

std::optional<VoiceStep> VoiceStep::Begin(CParamList* params, CScriptVar* result, ResultStart start) {
  Core& core = TheCore();
  if (!core.driver.actChn || !params || params->Count() < 2) return std::nullopt;
  const int trunk = params->At(0)->intValue;
  if (!core.ValidTrunk(trunk)) return std::nullopt;
  *params->At(1) = 0;
  if (result) {
    switch (start) {
      case ResultStart::kZero: *result = 0; break;
      case ResultStart::kOne: *result = 1; break;
      case ResultStart::kEmptyText: *result = ""; break;
    }
  }
  return VoiceStep(core, trunk, params, result);
}

int VoiceStep::IntArg(int k, int fallback) const {
  const CScriptVar* v = Arg(k);
  if (!v || !v->IsSet()) return fallback;
  switch (v->type) {
    case kVarInt: return v->intValue;
    case kVarFloat: {
      const double d = std::trunc(double(v->floatValue));
      if (std::isnan(d)) return 0;
      // The limits are tested before the cast because converting an out-of-range double to int is
      // undefined.
      return d >= INT_MAX ? INT_MAX : d <= INT_MIN ? INT_MIN : int(d);
    }
    // strtol stops at the first character that doesn't fit, so "12#" gives 12; a set text without
    // a leading number gives 0, not the fallback.
    default: return int(std::strtol(v->textValue.c_str(), nullptr, 10));
  }
}

std::string VoiceStep::TextArg(int k) const {
  const CScriptVar* v = Arg(k);
  return v ? v->Render() : std::string();
}

char VoiceStep::KeyArg(int k) const {
  const std::string text = TextArg(k);
  return text.empty() ? '\0' : text.front();
}

std::string VoiceStep::FileArg(int k) const {
  return xvc::ScriptFileToRead(TextArg(k));
}

bool VoiceStep::Play(const std::string& path) const {
  std::string data = path;  // the driver's data pointer is not const
  return Act(card::kCmdPlay, data.data());
}

void VoiceStep::TakeKey() const {
  if (!Act(card::kCmdTakeKey)) Act(card::kCmdFlushKeys);
}

char VoiceStep::PendingKey() const {
  char key[64] = {};
  return Info(card::kInfoKey, key) != 0 ? key[0] : '\0';
}

void VoiceStep::Finish() const {
  *m_params->At(1) = 1;
  ResetTrunkOperation(m_trunk);
  op().active = false;  // the reset cleared it already; completion means it, whatever the reset does
}

void VoiceStep::Complete(int value) const {
  SetResult(value);
  Finish();
}

void VoiceStep::Complete(const std::string& text) const {
  if (m_result) *m_result = text;
  Finish();
}

}  // namespace halyard
