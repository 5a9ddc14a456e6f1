// A card driver that breaks the rule every module keeps: some of its entry points throw. The
// core must end such a fault at its own exports (a failure result and a line in the debug
// list window), so the fault tests load this driver by name as the core loads any driver.
#include <stdexcept>

#include "core/card_driver.h"

#define THROWING_CARD_EXPORT extern "C" __attribute__((visibility("default")))

THROWING_CARD_EXPORT uint8_t InitCard(int32_t, int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser,
                                      int32_t* userCount, int32_t* firstFax, int32_t* faxCount) {
  *firstTrunk = 0;
  *trunkCount = 2;
  *firstUser = 2;
  *userCount = 0;
  *firstFax = 2;
  *faxCount = 0;
  return 1;
}

THROWING_CARD_EXPORT uint8_t InitLink() { return 1; }

THROWING_CARD_EXPORT int32_t GetChnInfo(int32_t, int32_t, int32_t code, char* buffer) {
  if (code == card::kInfoInCall) throw std::runtime_error("card fault");
  if (buffer) buffer[0] = '\0';
  return 0;
}

THROWING_CARD_EXPORT uint8_t ActChn(int32_t, int32_t, int32_t code, void*) {
  if (code == card::kCmdPlay) throw std::logic_error("card fault");
  if (code == card::kCmdHangUp) throw 42;  // not even an exception class
  return 1;
}

THROWING_CARD_EXPORT uint8_t CloseCard() { return 1; }

// Its counters cannot be read either: the core's statistics must come back empty, not as
// whatever the caller's buffer held.
THROWING_CARD_EXPORT int32_t ThrowingCardStats(char* buffer, int32_t size) {
  if (!buffer) return 32;  // measuring works; filling the text fails
  throw std::runtime_error("counters lost");
}
