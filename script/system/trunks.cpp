// The three flows of every trunk, as the runtime host drives them: the voice flow
// ("voicemain") one record per pass while a call lasts, the free flow ("freemain") one record
// per pass while the trunk is idle, and the down flow ("downmain") run to its end when a call
// has ended. Also the variable report the debugger receives while a trunk stands on a
// breakpoint.
#include "debuglink/sextant.h"
#include "platform/clock.h"
#include "script/system/vsystem.h"
#include "script/runtime/flow_faults.h"

namespace {

// The steps a down flow takes at once when the call ends; a downmain that ends normally is
// far below it.
constexpr int kMaxDownSteps = 100000;
// A down flow that is still running after its first pass (it waits, or it loops) gets this
// many steps on each later pass, so that it costs the other trunks little.
constexpr int kDownStepsPerPass = 1000;
// The pause after a function's integers and after its floats in a variable report.
constexpr int32_t kReportPauseMs = 50;

}  // namespace

bool CVSystem::TrunkReserved(int t) const { return coreTrunkState && coreTrunkState(t) == 3; }

OneTrunkRunState* CVSystem::Cell(std::map<int, OneTrunkRunState>& cells, int t) {
  const auto& byTrunk = &cells == &voiceCells ? m_voiceCellOf
                        : &cells == &freeCells ? m_freeCellOf
                                               : m_downCellOf;
  return CellOf(byTrunk, t);
}

void CVSystem::ResetFlow(std::map<int, OneTrunkRunState>& cells, CRunFuncBase* main, int t) {
  OneTrunkRunState* cell = Cell(cells, t);
  if (!cell) return;
  if (size_t(t) < m_labelWait.size()) m_labelWait[size_t(t)] = nullptr;  // a new wait starts afresh
  // The whole call chain returns to its tops (a chain never holds a function twice: it is no
  // longer than the flow's program has functions).
  const ProgramVersion& version = &cells == &freeCells ? FreeVersion(t) : VoiceVersion(t);
  const size_t functions = MainsOf(version).table->size();
  size_t hops = 0;
  for (CRunFuncBase* f = cell->func; f && hops <= functions; f = f->caller[size_t(t)], ++hops)
    f->Restart(t);
  if (main) main->Restart(t);
  cell->func = main;
}

void CVSystem::InitOneTrunk(int t) {
  if (t < 0 || t >= trunkCount) return;
  ResetFlow(voiceCells, MainsOf(VoiceVersion(t)).voice, t);
  if (coreFreeTrunk) coreFreeTrunk(t);
}

void CVSystem::InitOneFreeTrunk(int t) {
  if (t < 0 || t >= trunkCount) return;
  // A call starts here: its own fault, if it meets one, is said again.
  if (size_t(t) < m_faultShown.size()) m_faultShown[size_t(t)] = 0;
  // A new call takes the current program, and its free flow starts again on it afterwards.
  if (!m_callRuns[size_t(t)] || m_freeOn[size_t(t)] != m_current) {
    std::lock_guard guard(m_programLock);
    if (!m_callRuns[size_t(t)]) MoveVoiceToCurrent(t);
    MoveFreeToCurrent(t);
  }
  if (RetiredPrograms() > 0)
    Notice("通道 " + std::to_string(t) + " 的新通话使用程序版本 " + std::to_string(ProgramNumber()));
  ResetFlow(freeCells, freeMain, t);
  if (coreFreeTrunk) coreFreeTrunk(t);
}

void CVSystem::InitOneDownTrunk(int t) {
  if (t < 0 || t >= trunkCount) return;
  ResetFlow(downCells, MainsOf(VoiceVersion(t)).down, t);
}

// One step of a flow; a main function that ran off its end starts again at its top, and the
// step says so.
bool CVSystem::StepFlow(OneTrunkRunState& cell, CRunFuncBase* main, int t) {
  CRunFuncBase* next = cell.func->RunOneHang(t, &cell);
  cell.func = next;
  if (!next || next != main || !next->AtEnd(t)) return false;
  next->Restart(t);
  return true;
}

void CVSystem::RunTrunk(int t) {
  if (TrunkReserved(t)) return;
  OneTrunkRunState* cell = CellOf(m_voiceCellOf, t);
  if (!cell || !cell->func) return;
  // From its first step the call holds its program until it has ended.
  m_callRuns[size_t(t)] = 1;
  CRunFuncBase* main = MainsOf(VoiceVersion(t)).voice;
  if (cell->func == main && coreStartTrunk && cell->func->AtFirst(t) && cell->func->funcName == "voicemain")
    coreStartTrunk(t, 1);
  StepFlow(*cell, main, t);
}

bool CVSystem::RunFreeTrunk(int t) {
  if (TrunkReserved(t)) return true;
  OneTrunkRunState* cell = CellOf(m_freeCellOf, t);
  if (!cell || !cell->func) return false;
  // A free flow that ran off its end starts again: on the current program.
  if (StepFlow(*cell, MainsOf(FreeVersion(t)).free, t) && m_freeOn[size_t(t)] != m_current) {
    std::lock_guard guard(m_programLock);
    MoveFreeToCurrent(t);
  }
  return true;
}

bool CVSystem::RunDownTrunk(int t) {
  if (TrunkReserved(t)) return true;
  StepDownFlow(t, kMaxDownSteps);
  InitOneDownTrunk(t);
  return false;
}

// Steps trunk t's down flow. It has ended when downmain runs off its end or no function is
// left (a fault ended it). A step that leaves the flow where it stood is a record waiting for
// its function to complete: the rest waits for the next pass instead of holding every trunk.
CVSystem::DownProgress CVSystem::StepDownFlow(int t, int budget) {
  if (t < 0 || t >= trunkCount) return DownProgress::kEnded;
  OneTrunkRunState* cell = Cell(downCells, t);
  for (int steps = 0; steps < budget; ++steps) {
    if (!cell || !cell->func) return DownProgress::kEnded;
    CRunFuncBase* before = cell->func;
    const HangLink at = before->curPos[size_t(t)];
    if (StepFlow(*cell, MainsOf(VoiceVersion(t)).down, t) || !cell->func) return DownProgress::kEnded;
    const HangLink now = cell->func->curPos[size_t(t)];
    if (cell->func == before && now.rec == at.rec && now.end == at.end) return DownProgress::kWaiting;
  }
  return DownProgress::kWaiting;  // a flow that loops runs on next pass, within the time limit
}

bool CVSystem::FinishEndTrunk(int t, DownProgress progress) {
  if (progress == DownProgress::kWaiting) return false;
  InitOneDownTrunk(t);
  if (coreEndTrunk) coreEndTrunk(t);
  // The call is over: the trunk moves to the current program, and an old one that no other
  // call runs is released.
  m_callRuns[size_t(t)] = 0;
  if (m_voiceOn[size_t(t)] != m_current || m_freeOn[size_t(t)] != m_current) {
    std::lock_guard guard(m_programLock);
    MoveVoiceToCurrent(t);
    const CRunFuncBase* free = freeCells[t].func;
    if (!free || (free == MainsOf(FreeVersion(t)).free && free->AtFirst(t))) MoveFreeToCurrent(t);
  }
  return true;
}

bool CVSystem::EndTrunk(int t) {
  if (t < 0 || t >= trunkCount) return true;
  if (TrunkReserved(t)) return FinishEndTrunk(t, DownProgress::kEnded);
  if (m_downSince.size() < size_t(trunkCount)) m_downSince.resize(size_t(trunkCount), 0);
  m_downSince[size_t(t)] = xvc::SystemClock().TickMs();
  // A downmain that ends normally ends here, at once, as it always did.
  return FinishEndTrunk(t, StepDownFlow(t, kMaxDownSteps));
}

bool CVSystem::ContinueEndTrunk(int t) {
  if (t < 0 || t >= trunkCount || size_t(t) >= m_downSince.size()) return true;
  DownProgress progress = StepDownFlow(t, kDownStepsPerPass);
  if (progress == DownProgress::kWaiting &&
      uint32_t(xvc::SystemClock().TickMs() - m_downSince[size_t(t)]) > downLimitMs) {
    OneTrunkRunState* cell = Cell(downCells, t);
    if (cell && cell->func)
      FlowFault(t, *cell->func, cell->func->curPos[size_t(t)].rec, flow_fault::DownLimit(int(downLimitMs / 1000)));
    progress = DownProgress::kEnded;
  }
  return FinishEndTrunk(t, progress);
}

void CVSystem::PostQuiver(int t, int line) {
  if (t < 0 || t >= trunkCount) return;
  for (const auto& [name, func] : *MainsOf(VoiceVersion(t)).table) {
    if (t < 0 || t >= func->trunkCount) continue;
    std::vector<const CScriptVar*> texts;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<const char*> intNames, floatNames;
    for (const auto& [varName, var] : func->locals[size_t(t)]) {
      if (var->type == kVarText) {
        texts.push_back(var.get());
      } else if (var->type == kVarInt) {
        ints.push_back(var->intValue);
        intNames.push_back(var->varName);
      } else if (var->type == kVarFloat) {
        floats.push_back(var->floatValue);
        floatNames.push_back(var->varName);
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      // Where the variable stands in the series: alone, first, in the middle or last.
      const int32_t position = texts.size() == 1 ? -100 : i == 0 ? 0 : i + 1 == texts.size() ? -1 : 5;
      VB_CTIPostStr(line, name.c_str(), position, texts[i]->textValue.c_str(), texts[i]->varName);
    }
    // The pauses space the reports on the wire; the link takes them on its own thread, so the
    // scheduling thread goes on with every other trunk.
    VB_CTIPostInt(line, name.c_str(), ints.data(), intNames.data(), int32_t(ints.size()));
    VB_CTIPostPause(kReportPauseMs);
    // Truncated for any studio, and exact beside them for one that reads them.
    VB_CTIPostFloatExact(line, name.c_str(), floats.data(), floatNames.data(), int32_t(floats.size()));
    VB_CTIPostPause(kReportPauseMs);
  }
}
