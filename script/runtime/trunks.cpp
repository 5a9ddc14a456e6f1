// The three flows of every trunk, as the runtime host drives them: the voice flow
// ("voicemain") one record per pass while a call lasts, the free flow ("freemain") one record
// per pass while the trunk is idle, and the down flow ("downmain") run to its end when a call
// has ended. Also the variable report the debugger receives while a trunk stands on a
// breakpoint.
#include "debuglink/sextant.h"
#include "platform/clock.h"
#include "script/compiler/vsystem.h"
#include "script/runtime/flow_faults.h"

namespace {

// A down flow whose record never moves on (an IVR function that never finishes, a goto to a
// missing label) would hold the scheduling thread forever; the run gives up after this many
// steps. A downmain that ends normally is far below it.
constexpr int kMaxDownSteps = 100000;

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
  // The whole call chain returns to its tops.
  size_t hops = 0;
  for (CRunFuncBase* f = cell->func; f && hops <= funcTable.size(); f = f->caller[size_t(t)], ++hops)
    f->Restart(t);
  if (main) main->Restart(t);
  cell->func = main;
}

void CVSystem::InitOneTrunk(int t) {
  ResetFlow(voiceCells, voiceMain, t);
  if (coreFreeTrunk) coreFreeTrunk(t);
}

void CVSystem::InitOneFreeTrunk(int t) {
  // A call starts here: its own fault, if it meets one, is said again.
  if (size_t(t) < m_faultShown.size()) m_faultShown[size_t(t)] = 0;
  ResetFlow(freeCells, freeMain, t);
  if (coreFreeTrunk) coreFreeTrunk(t);
}

void CVSystem::InitOneDownTrunk(int t) { ResetFlow(downCells, downMain, t); }

// One step of a flow; a main function that ran off its end starts again at its top.
void CVSystem::StepFlow(OneTrunkRunState& cell, CRunFuncBase* main, int t) {
  CRunFuncBase* next = cell.func->RunOneHang(t, &cell);
  cell.func = next;
  if (next && next == main && next->AtEnd(t)) next->Restart(t);
}

void CVSystem::RunTrunk(int t) {
  if (TrunkReserved(t)) return;
  OneTrunkRunState* cell = CellOf(m_voiceCellOf, t);
  if (!cell || !cell->func) return;
  if (cell->func == voiceMain && coreStartTrunk && cell->func->AtFirst(t) &&
      cell->func->funcName == "voicemain")
    coreStartTrunk(t, 1);
  StepFlow(*cell, voiceMain, t);
}

bool CVSystem::RunFreeTrunk(int t) {
  if (TrunkReserved(t)) return true;
  OneTrunkRunState* cell = CellOf(m_freeCellOf, t);
  if (!cell || !cell->func) return false;
  StepFlow(*cell, freeMain, t);
  return true;
}

bool CVSystem::RunDownTrunk(int t) {
  if (TrunkReserved(t)) return true;
  OneTrunkRunState* cell = Cell(downCells, t);
  bool seenTop = false;
  int steps = 0;
  for (; cell && cell->func && steps < kMaxDownSteps; ++steps) {
    if (cell->func == downMain && cell->func->AtFirst(t)) {
      if (seenTop) break;  // back at the top: downmain has run once
      seenTop = true;
    }
    StepFlow(*cell, downMain, t);
  }
  if (steps >= kMaxDownSteps && cell && cell->func)
    FlowFault(t, *cell->func, cell->func->curPos[size_t(t)].rec, flow_fault::DownLimit(kMaxDownSteps));
  InitOneDownTrunk(t);
  return false;
}

void CVSystem::EndTrunk(int t) {
  RunDownTrunk(t);
  if (coreEndTrunk) coreEndTrunk(t);
}

void CVSystem::PostQuiver(int t, int line) {
  for (const auto& [name, func] : funcTable) {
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
    VB_CTIPostInt(line, name.c_str(), ints.data(), intNames.data(), int32_t(ints.size()));
    xvc::SystemClock().SleepMs(50);
    VB_CTIPostFloat(line, name.c_str(), floats.data(), floatNames.data(), int32_t(floats.size()));
    xvc::SystemClock().SleepMs(50);
  }
}
