/*
 * Loads the SimExchange module once per process, fills a table of function pointers from its
 * exports and wraps the raw calls in helpers that return strings, vectors and booleans. A test
 * fetches the table with Driver() and has to see Complete() succeed before calling through it,
 * since an export that was not found leaves a null pointer. It then opens the card with InitCard
 * and works through Info, Act, Log and the state readers. The table is constant and shared, but
 * the exchange behind it keeps its state between calls, so a test has to close and configure the
 * card itself.
 */
#pragma once
// The simulated exchange as its users meet it: the plug-in loaded by name, its driver entry
// points and control exports looked up one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "card_driver_module.h"
#include "core/card_driver.h"
#include "drivers/simulated/sim_exchange.h"
#include "platform/module_loader.h"

namespace simtest {

// The card driver's entry points come from the base; the exchange's own controls follow.
struct SimDriver : xvc::test::CardDriver {
  // A pointer added to this list also needs a Resolve line in Driver() and a term in Complete();
  // without the latter a missing export would surface as a call through null instead of a failed
  // assertion.
  SimConfigureFn SimConfigure = nullptr;
  SimIncomingCallFn SimIncomingCall = nullptr;
  SimPressKeysFn SimPressKeys = nullptr;
  SimHangUpFn SimHangUp = nullptr;
  SimAnswerOutgoingFn SimAnswerOutgoing = nullptr;
  SimFailOutgoingFn SimFailOutgoing = nullptr;
  SimUserOffHookFn SimUserOffHook = nullptr;
  SimUserDialFn SimUserDial = nullptr;
  SimUserOnHookFn SimUserOnHook = nullptr;
  SimCommandLogFn SimCommandLog = nullptr;
  SimTrunkStateFn SimTrunkState = nullptr;
  SimUserStateFn SimUserState = nullptr;
  SimResetFn SimReset = nullptr;
  SimControlPortFn SimControlPort = nullptr;
  SimAutoCallsFn SimAutoCalls = nullptr;
  SimObserveCommandsFn SimObserveCommands = nullptr;

  bool Complete() const {
    // The qualified name reaches the base's check of its own pointers; an unqualified call would
    // recurse into this method.
    return CardDriver::Complete() && SimConfigure && SimIncomingCall &&
           SimPressKeys && SimHangUp && SimAnswerOutgoing && SimFailOutgoing && SimUserOffHook &&
           SimUserDial && SimUserOnHook && SimCommandLog && SimTrunkState && SimUserState && SimReset &&
           SimControlPort && SimAutoCalls && SimObserveCommands;
  }

  // Information with a fresh 60-byte buffer; `text` receives what the driver wrote.
  int32_t Info(int32_t channel, int32_t code, std::string* text = nullptr) const {
    char buffer[60];
    // Zeroed so that a code the driver does not answer gives an empty text rather than stack
    // contents.
    std::memset(buffer, 0, sizeof buffer);
    const int32_t result = GetChnInfo(channel, card::kChannelClass, code, buffer);
    if (text != nullptr) *text = buffer;
    return result;
  }
  bool Act(int32_t channel, int32_t code, const void* data = nullptr) const {
    // The entry point takes a non-const pointer, hence the cast; tests pass constant blocks and
    // strings.
    return ActChn(channel, card::kChannelClass, code, const_cast<void*>(data)) != 0;
  }
  std::vector<std::string> Log(int32_t channel = -1) const {
    // Asks for the length first, with no buffer, then fetches the text into a buffer one byte
    // larger for the terminating null. The default channel -1 selects the log of the whole card.
    const int32_t length = SimCommandLog(channel, nullptr, 0);
    std::string text(size_t(length) + 1, '\0');
    SimCommandLog(channel, text.data(), length + 1);
    text.resize(size_t(length));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string TrunkState(int32_t trunk) const {
    // The number is the line's index in its group, not its channel number. A call that writes
    // nothing yields an empty string.
    char buffer[512] = {};
    SimTrunkState(trunk, buffer, sizeof buffer);
    return buffer;
  }
  std::string UserState(int32_t user) const {
    char buffer[512] = {};
    SimUserState(user, buffer, sizeof buffer);
    return buffer;
  }
};

// Fn is deduced from the field, so the cast takes the field's type and nothing compares it with
// the export's real signature.
template <typename Fn>
void Resolve(void* module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(xvc::FindExport(module, name));
}

inline const SimDriver& Driver() {
  // A function-local static: the module is loaded on first use and the same table is returned
  // afterwards. If loading fails, the pointers stay null and Complete() reports it.
  static const SimDriver driver = [] {
    SimDriver d;
    void* module = xvc::LoadModule("SimExchange");
    if (module == nullptr) return d;
    // Assigns the base part only, leaving the exchange's own pointers to the lines below.
    static_cast<xvc::test::CardDriver&>(d) = xvc::test::LoadCardDriver("SimExchange");
    Resolve(module, "SimConfigure", d.SimConfigure);
    Resolve(module, "SimIncomingCall", d.SimIncomingCall);
    Resolve(module, "SimPressKeys", d.SimPressKeys);
    Resolve(module, "SimHangUp", d.SimHangUp);
    Resolve(module, "SimAnswerOutgoing", d.SimAnswerOutgoing);
    Resolve(module, "SimFailOutgoing", d.SimFailOutgoing);
    Resolve(module, "SimUserOffHook", d.SimUserOffHook);
    Resolve(module, "SimUserDial", d.SimUserDial);
    Resolve(module, "SimUserOnHook", d.SimUserOnHook);
    Resolve(module, "SimCommandLog", d.SimCommandLog);
    Resolve(module, "SimTrunkState", d.SimTrunkState);
    Resolve(module, "SimUserState", d.SimUserState);
    Resolve(module, "SimReset", d.SimReset);
    Resolve(module, "SimControlPort", d.SimControlPort);
    Resolve(module, "SimAutoCalls", d.SimAutoCalls);
    Resolve(module, "SimObserveCommands", d.SimObserveCommands);
    return d;
  }();
  return driver;
}

struct CardGroups {
  // Starting at -1 tells a value the driver never wrote from a group that is reported as empty
  // with 0.
  int32_t firstTrunk = -1, trunks = -1, firstUser = -1, users = -1, firstFax = -1, faxes = -1;
  bool operator==(const CardGroups&) const = default;
};

inline bool InitCard(CardGroups* groups, int32_t flags = card::kInitStandard) {
  return Driver().InitCard(flags, &groups->firstTrunk, &groups->trunks, &groups->firstUser, &groups->users,
                           &groups->firstFax, &groups->faxes) != 0;
}

// Found by gtest through the argument's namespace, so it must stay in simtest for failed
// comparisons to print readable values.
inline std::ostream& operator<<(std::ostream& out, const CardGroups& g) {
  return out << "{" << g.firstTrunk << "," << g.trunks << "," << g.firstUser << "," << g.users << ","
             << g.firstFax << "," << g.faxes << "}";
}

inline card::ChannelPair Pair(int32_t first, int32_t second) { return {first, second}; }

inline card::DialBlock Dial(const std::string& caller, const std::string& number) {
  // The zeroed block and the limit of size minus one keep both strings terminated; longer input is
  // cut without notice.
  card::DialBlock block{};
  std::strncpy(block.caller, caller.c_str(), sizeof block.caller - 1);
  std::strncpy(block.number, number.c_str(), sizeof block.number - 1);
  return block;
}

inline card::RecordBlock Record(const std::string& path, int32_t maxMs) {
  card::RecordBlock block{};
  std::strncpy(block.path, path.c_str(), sizeof block.path - 1);
  block.maxMs = maxMs;
  return block;
}

}  // namespace simtest
