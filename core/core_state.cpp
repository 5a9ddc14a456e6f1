#include "core/core_state.h"

#include <algorithm>

namespace halyard {

namespace {

// Constant-initialised, so it exists before any code of the library runs. Not a function-local
// static: the scheduling pass reaches the core several times per trunk, and each of those
// would test the static's guard.
constinit Core g_core;

}  // namespace

Core& TheCore() { return g_core; }

int ClassifyCardType(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  // ORDER card-types
  static const char* const kTypes[] = {"声卡", "东进ISUP", "东进TUP", "东进模拟"};
  for (int i = 0; i < 4; ++i)
    if (trimmed == kTypes[i]) return i;
  return -1;
}

void Core::FreeUserAppend(int absUser) {
  if (std::find(freeUsers.begin(), freeUsers.end(), absUser) == freeUsers.end())
    freeUsers.push_back(absUser);
}

bool Core::TrunkFree(int t) const {
  if (!ValidTrunk(t)) return false;
  const TrunkChannel& trunk = trunks[size_t(t)];
  return trunk.runState == 0 && trunk.op.callOutStage == 0 && !trunk.heldByExtension;
}

int Core::FreeTrunk(int except) const {
  for (int t = 0; t < trunkCount; ++t) {
    if (t != except && TrunkFree(t)) return t;
  }
  return -1;
}

}  // namespace halyard
