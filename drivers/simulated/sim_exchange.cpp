// SimExchange: the exported C surface of the simulated exchange, looked up by name. The five
// driver entry points of the card-driver contract and the Sim… control exports forward to the
// one exchange of the process; InitCard and CloseCard also start and stop the control socket.
// No exception may leave: the callers are plain C calls.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/card_driver.h"
#include "drivers/simulated/control_server.h"
#include "drivers/simulated/exchange.h"
#include "drivers/simulated/sim_exchange.h"
#include "platform/app_dir.h"
#include "platform/profile.h"

// Puts a plain C face on the one exchange of the process: each export forwards its arguments to it
// and turns an exception into a failure value or a silent return. InitCard settles the settings,
// starts the control socket if a port is set, then opens the exchange; CloseCard undoes this in
// reverse. These two, SimConfigure and SimControlPort share the Card and hold its lock, while the
// other exports rely on the exchange's own lock. SimConfigure works only before InitCard or after
// CloseCard.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using simexchange::Exchange;
using simexchange::Groups;

constexpr const char* kProfileName = "CTI.ini";
constexpr const char* kSection = "模拟交换机";
constexpr const char* kTrunksKey = "外线数";
constexpr const char* kUsersKey = "内线数";
constexpr const char* kFaxesKey = "传真数";
constexpr const char* kControlPortKey = "控制端口";
constexpr const char* kFirstChannelKey = "首通道号";
constexpr int kDefaultTrunks = 4;
constexpr int kDefaultUsers = 4;
constexpr int kDefaultFaxes = 0;

// Filled by ReadProfile or SimConfigure and passed through Valid on either path, so InitCard can
// use the values without further checks.
struct Settings {
  Groups groups;
  int32_t controlPort = 0;  // 0: no control socket
};

// Zero is accepted for each count and for the port. The port's upper bound is what lets InitCard
// narrow it to uint16_t without losing bits.
bool Valid(const Settings& s) {
  return s.groups.first >= 0 && s.groups.first <= 100000 && s.groups.trunks >= 0 && s.groups.users >= 0 && s.groups.faxes >= 0 && s.controlPort >= 0 &&
         s.controlPort <= 65535;
}

Settings ReadProfile() {
  const std::string path = xvc::ApplicationDirectory() + kProfileName;
  Settings s;
  s.groups.trunks = xvc::ReadProfileInt(path, kSection, kTrunksKey, kDefaultTrunks);
  s.groups.users = xvc::ReadProfileInt(path, kSection, kUsersKey, kDefaultUsers);
  s.groups.faxes = xvc::ReadProfileInt(path, kSection, kFaxesKey, kDefaultFaxes);
  s.controlPort = xvc::ReadProfileInt(path, kSection, kControlPortKey, 0);
  s.groups.first = xvc::ReadProfileInt(path, kSection, kFirstChannelKey, 0);
  return s;
}

// The exchange is never destroyed: the core's scheduling thread may poll it until the very
// end of the process, after static objects are gone. The control socket's thread, though,
// must end before the module does, so the server lives in an object that is destroyed.
Exchange& TheExchange() {
  // A function-local static is built on first use, and C++ lets just one thread build it, so
  // whichever export comes first creates the exchange.
  static Exchange* exchange = new Exchange;
  return *exchange;
}

struct Card {
  std::mutex lock;  // InitCard, CloseCard and SimConfigure against each other
  std::optional<Settings> configured;
  // The server keeps working against the exchange, which is created here at the latest and
  // outlives this object, so stopping the server at exit still finds it alive.
  simexchange::ControlServer server{TheExchange()};
};

Card& TheCard() {
  static Card card;
  return card;
}

// snprintf's contract for a text handed out through a caller's buffer.
int32_t CopyOut(const std::string& text, char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(text.size(), size_t(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return int32_t(text.size());
}

// The exchange takes string views, and building one from a null pointer is undefined behaviour, so
// a null text from a C caller becomes an empty one.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Lets a caller of InitCard pass null for the numbers it does not want.
void Write(int32_t* out, int32_t value) {
  if (out != nullptr) *out = value;
}

}  // namespace

// ---- the card-driver contract ----------------------------------------------------------

SIM_EXPORT uint8_t InitCard(int32_t flags, int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser,
                            int32_t* userCount, int32_t* firstFax, int32_t* faxCount) {
  try {
    Card& card = TheCard();
    std::lock_guard lock(card.lock);
    Exchange& exchange = TheExchange();
    if (!exchange.IsOpen()) {
      // A SimConfigure setting wins as a whole: nothing from CTI.ini is mixed into it.
      const Settings settings = card.configured.value_or(ReadProfile());
      if (!Valid(settings)) return 0;
      // Listening comes before opening, so a port that cannot be had fails InitCard while the
      // exchange is still closed. A peer that connects in between meets a closed card and is
      // refused.
      if (settings.controlPort != 0 && !card.server.Start(uint16_t(settings.controlPort))) return 0;
      exchange.Open(settings.groups);
    }
    // Must follow Open, which sets the host serving again. It stands outside the branch, so a
    // second InitCard with this flag also stops service on a card that is already open; one
    // without the flag leaves the state as it was.
    if (flags & card::kInitWithoutFlow) exchange.StopServing();
    // A second InitCard finds the card ready and reports the same groups.
    const Groups g = exchange.CurrentGroups();
    Write(firstTrunk, g.first);
    Write(trunkCount, g.trunks);
    // The groups lie end to end, so each start is the sum of what precedes it. With first 0, 4
    // trunks and 4 users, the users start at 4 and the faxes at 8, even when there are no fax
    // channels.
    Write(firstUser, g.first + g.trunks);
    Write(userCount, g.users);
    Write(firstFax, g.first + g.trunks + g.users);
    Write(faxCount, g.faxes);
    return 1;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t InitLink() {
  try {
    Exchange& exchange = TheExchange();
    // This is the host's regular pass, and it is what ends recordings at their maximum and places
    // automatic calls. If the host stops calling InitLink, neither happens by itself here.
    exchange.Maintain();
    return exchange.IsOpen() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT int32_t GetChnInfo(int32_t channel, int32_t channelClass, int32_t code, char* buffer) {
  try {
    return TheExchange().Info(channel, channelClass, code, buffer);
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t ActChn(int32_t channel, int32_t channelClass, int32_t code, void* data) {
  try {
    // The block behind data belongs to the caller, and some commands write results into it, such
    // as the length of the audio read.
    return TheExchange().Command(channel, channelClass, code, data) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t CloseCard() {
  try {
    Card& card = TheCard();
    std::lock_guard lock(card.lock);
    card.server.Stop();  // no peer may act on a card that is going away
    Exchange& exchange = TheExchange();
    // Read before Close, which would make it false. Closing a card that is not open returns 0, yet
    // still stops the server.
    const bool wasOpen = exchange.IsOpen();
    // The configured settings stay in the Card, so the next InitCard opens the same groups unless
    // SimConfigure changes them.
    exchange.Close();
    return wasOpen ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- control exports -------------------------------------------------------------------

SIM_EXPORT uint8_t SimConfigure(int32_t trunks, int32_t users, int32_t faxes, int32_t controlPort) {
  try {
    Card& card = TheCard();
    std::lock_guard lock(card.lock);
    // Checked under the card lock, so InitCard cannot open the exchange between this test and the
    // assignment below.
    if (TheExchange().IsOpen()) return 0;
    // Only the trunk count is looked at here; with -1 the other three arguments are ignored.
    if (trunks < 0) {
      card.configured.reset();
      return 1;
    }
    // The fourth member of Groups is left at its default, so a card configured this way numbers
    // its trunks from 0 whatever CTI.ini says.
    const Settings settings{{trunks, users, faxes}, controlPort};
    if (!Valid(settings)) return 0;
    card.configured = settings;
    return 1;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimIncomingCall(int32_t trunk, const char* caller, const char* called) {
  try {
    return TheExchange().IncomingCall(trunk, OrEmpty(caller), OrEmpty(called)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimSpeak(int32_t trunk, const uint8_t* alaw, int32_t length) {
  try {
    // A negative length must be stopped before the cast to size_t, where -1 would become a huge
    // size. Null with length 0 is allowed and gives an empty view.
    if (length < 0 || (length > 0 && alaw == nullptr)) return 0;
    return TheExchange().Speak(trunk, std::string_view(reinterpret_cast<const char*>(alaw), size_t(length))) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT int32_t SimStreamed(int32_t trunk, uint8_t* buffer, int32_t size) {
  try {
    // Asking takes the audio away from the trunk, so a call with a null buffer to measure it uses
    // it up, and bytes beyond size are not offered again.
    const std::string heard = TheExchange().Streamed(trunk);
    // Audio is raw bytes, so unlike CopyOut no NUL is added and all of size may be filled.
    if (buffer != nullptr && size > 0) std::memcpy(buffer, heard.data(), std::min(heard.size(), size_t(size)));
    return int32_t(heard.size());
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimPressKeys(int32_t trunk, const char* keys) {
  try {
    return TheExchange().PressKeys(trunk, OrEmpty(keys)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimHangUp(int32_t trunk) {
  try {
    return TheExchange().HangUp(trunk) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimAnswerOutgoing(int32_t trunk) {
  try {
    return TheExchange().AnswerOutgoing(trunk) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimFailOutgoing(int32_t trunk) {
  try {
    return TheExchange().FailOutgoing(trunk) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimUserOffHook(int32_t user) {
  try {
    return TheExchange().UserOffHook(user) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimUserDial(int32_t user, const char* digits) {
  try {
    return TheExchange().UserDial(user, OrEmpty(digits)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimUserOnHook(int32_t user) {
  try {
    return TheExchange().UserOnHook(user) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT int32_t SimCommandLog(int32_t channel, char* buffer, int32_t size) {
  try {
    std::string text;
    // The log is collected in one call, so its lines belong to one moment. Commands may arrive
    // between a measuring call and a copying call, so compare the returned length with size each
    // time.
    for (const std::string& line : TheExchange().CommandLog(channel)) text += line + "\n";
    return CopyOut(text, buffer, size);
  } catch (...) {
    return CopyOut("", buffer, size);
  }
}

SIM_EXPORT int32_t SimTrunkState(int32_t trunk, char* buffer, int32_t size) {
  try {
    const std::string state = TheExchange().TrunkState(trunk);
    // The state line of an existing trunk is not empty, so empty means there is none. The buffer
    // is still set to an empty text, so the caller does not read old contents, and the comma then
    // yields -1.
    return state.empty() ? (CopyOut("", buffer, size), -1) : CopyOut(state, buffer, size);
  } catch (...) {
    return -1;
  }
}

SIM_EXPORT int32_t SimUserState(int32_t user, char* buffer, int32_t size) {
  try {
    const std::string state = TheExchange().UserState(user);
    return state.empty() ? (CopyOut("", buffer, size), -1) : CopyOut(state, buffer, size);
  } catch (...) {
    return -1;
  }
}

SIM_EXPORT void SimReset() {
  try {
    TheExchange().Reset();
  } catch (...) {
  }
}

SIM_EXPORT void SimObserveCommands(void (*observer)(void*, int32_t, int32_t, const char*), void* context) {
  try {
    // The context pointer is handed back untouched with each command, so it must stay valid until
    // the observer is replaced or turned off.
    TheExchange().Observe(observer, context);
  } catch (...) {
  }
}

SIM_EXPORT uint8_t SimRefuseCommand(int32_t code, uint8_t refuse) {
  try {
    TheExchange().RefuseCommand(code, refuse != 0);
    // Says that the setting was taken, not that the code is one the exchange knows.
    return 1;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT uint8_t SimAutoCalls(const char* caller, const char* called, const char* keys, int32_t delayMs) {
  try {
    // Tested before the cast, since -1 would turn into a delay of 4294967295 ms.
    if (delayMs < 0) return 0;
    return TheExchange().AutoCalls(OrEmpty(caller), OrEmpty(called), OrEmpty(keys), uint32_t(delayMs)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SIM_EXPORT int32_t SimControlPort() {
  try {
    Card& card = TheCard();
    // Waits for an InitCard or CloseCard in progress, so the port is not read while the server is
    // starting or stopping.
    std::lock_guard lock(card.lock);
    return card.server.Port();
  } catch (...) {
    return 0;
  }
}

// The exports must keep the contract's exact signatures; the core looks them up by name only.
static_assert(std::is_same_v<decltype(&InitCard), InitCardFn>);
// A lookup by name carries no types, so a changed parameter would otherwise show only as a bad
// call at run time; here it stops the build.
static_assert(std::is_same_v<decltype(&InitLink), InitLinkFn>);
static_assert(std::is_same_v<decltype(&GetChnInfo), GetChnInfoFn>);
static_assert(std::is_same_v<decltype(&ActChn), ActChnFn>);
static_assert(std::is_same_v<decltype(&CloseCard), CloseCardFn>);
static_assert(std::is_same_v<decltype(&SimConfigure), SimConfigureFn>);
static_assert(std::is_same_v<decltype(&SimIncomingCall), SimIncomingCallFn>);
static_assert(std::is_same_v<decltype(&SimPressKeys), SimPressKeysFn>);
static_assert(std::is_same_v<decltype(&SimSpeak), SimSpeakFn>);
static_assert(std::is_same_v<decltype(&SimStreamed), SimStreamedFn>);
static_assert(std::is_same_v<decltype(&SimHangUp), SimHangUpFn>);
static_assert(std::is_same_v<decltype(&SimAnswerOutgoing), SimAnswerOutgoingFn>);
static_assert(std::is_same_v<decltype(&SimFailOutgoing), SimFailOutgoingFn>);
static_assert(std::is_same_v<decltype(&SimUserOffHook), SimUserOffHookFn>);
static_assert(std::is_same_v<decltype(&SimUserDial), SimUserDialFn>);
static_assert(std::is_same_v<decltype(&SimUserOnHook), SimUserOnHookFn>);
static_assert(std::is_same_v<decltype(&SimCommandLog), SimCommandLogFn>);
static_assert(std::is_same_v<decltype(&SimTrunkState), SimTrunkStateFn>);
static_assert(std::is_same_v<decltype(&SimUserState), SimUserStateFn>);
static_assert(std::is_same_v<decltype(&SimReset), SimResetFn>);
static_assert(std::is_same_v<decltype(&SimRefuseCommand), SimRefuseCommandFn>);
static_assert(std::is_same_v<decltype(&SimControlPort), SimControlPortFn>);
static_assert(std::is_same_v<decltype(&SimObserveCommands), SimObserveCommandsFn>);
