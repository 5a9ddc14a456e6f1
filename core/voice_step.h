#pragma once
// One call of a voice function on its trunk: the trunk's record, the script's arguments
// (numbered from 1, as scripts write them) and the completion. Shared by the voice functions
// and the call-out.
#include <cstdint>
#include <optional>
#include <string>

#include "core/core_state.h"
#include "value/param_list.h"

namespace halyard {

// What the result holds when a step begins; most functions start from the integer 0.
enum class ResultStart { kZero, kOne, kEmptyText };

class VoiceStep {
public:
  // Nothing (and nothing changed) when the driver cannot take commands or the list does not
  // name a trunk of the core. Otherwise the completion flag is 0 and the result starts as
  // `start` says.
  static std::optional<VoiceStep> Begin(CParamList* params, CScriptVar* result,
                                        ResultStart start = ResultStart::kZero);

  Core& core() const { return *m_core; }
  int trunk() const { return m_trunk; }
  int channel() const { return m_core->TrunkAbs(m_trunk); }
  TrunkChannel& record() const { return m_core->trunks[size_t(m_trunk)]; }
  TrunkOperation& op() const { return record().op; }

  // Script argument k (from 1): present at all, and present with a value.
  CScriptVar* Arg(int k) const { return m_params->At(k + 1); }
  bool Given(int k) const { return Arg(k) != nullptr && Arg(k)->IsSet(); }
  // An integer argument; a float is cut toward zero, a text read as a decimal number.
  int IntArg(int k, int fallback) const;
  // A text argument; a number stands for its decimal text.
  std::string TextArg(int k) const;
  // The first character of a text argument, '\0' when it is empty or absent.
  char KeyArg(int k) const;
  // A file named by a script (GBK, '\' or '/'), as the file-system path the driver opens.
  std::string FileArg(int k) const;

  // Driver calls on this trunk.
  bool Act(int32_t code, void* data = nullptr) const { return m_core->Act(channel(), code, data); }
  int32_t Info(int32_t code, char* buffer = nullptr) const { return m_core->Info(channel(), code, buffer); }
  bool Play(const std::string& path) const;
  // The first buffered key, or '\0' when none waits. It stays buffered until TakeKey (or 1002).
  char PendingKey() const;
  // Removes the key PendingKey gave, and only it: keys that came in the same pass wait for the
  // next step. A driver without the command loses the rest of its buffer, as it always did.
  void TakeKey() const;

  void SetResult(int value) const {
    if (m_result) *m_result = value;
  }
  // The operation is done: flag 1, the result, and the trunk's operation reset.
  void Complete(int value) const;
  void Complete(const std::string& text) const;

private:
  VoiceStep(Core& core, int trunk, CParamList* params, CScriptVar* result)
      : m_core(&core), m_trunk(trunk), m_params(params), m_result(result) {}
  void Finish() const;

  Core* m_core;
  int m_trunk;
  CParamList* m_params;
  CScriptVar* m_result;
};

// Milliseconds now, and since a tick, with the wrap of the 32-bit tick counter.
uint32_t NowMs();
inline int64_t ElapsedMs(uint32_t since) { return int64_t(uint32_t(NowMs() - since)); }
// Seconds from a script as milliseconds, without overflowing 32 bits.
int32_t SecondsToMs(int seconds);

}  // namespace halyard
