#pragma once
// A card driver's entry points, found by module name as the core finds them, with the two
// calls tests make most: reading a channel's information and acting on it.
#include <cstring>
#include <string>

#include "core/card_driver.h"
#include "free_ports.h"
#include "platform/module_loader.h"

namespace xvc::test {

struct CardDriver {
  InitCardFn InitCard = nullptr;
  InitLinkFn InitLink = nullptr;
  GetChnInfoFn GetChnInfo = nullptr;
  ActChnFn ActChn = nullptr;
  CloseCardFn CloseCard = nullptr;
  bool Complete() const { return InitCard && InitLink && GetChnInfo && ActChn && CloseCard; }

  // Information of channel 0; the buffer is filled with 'x' first, so a text the driver
  // leaves unterminated shows.
  int32_t Info(int32_t code, std::string* text = nullptr) const {
    char buffer[60];
    std::memset(buffer, 'x', sizeof buffer);
    buffer[59] = 0;
    const int32_t result = GetChnInfo(0, card::kChannelClass, code, buffer);
    if (text != nullptr) *text = buffer;
    return result;
  }
  bool Act(int32_t code, const void* data = nullptr) const {
    return ActChn(0, card::kChannelClass, code, const_cast<void*>(data)) != 0;
  }
};

// The entry points of driver module `name`; all null when it is not found.
inline CardDriver LoadCardDriver(const char* name) {
  CardDriver d;
  if (xvc::ModuleHandle module = xvc::LoadModule(name)) {
    d.InitCard = reinterpret_cast<InitCardFn>(xvc::FindExport(module, "InitCard"));
    d.InitLink = reinterpret_cast<InitLinkFn>(xvc::FindExport(module, "InitLink"));
    d.GetChnInfo = reinterpret_cast<GetChnInfoFn>(xvc::FindExport(module, "GetChnInfo"));
    d.ActChn = reinterpret_cast<ActChnFn>(xvc::FindExport(module, "ActChn"));
    d.CloseCard = reinterpret_cast<CloseCardFn>(xvc::FindExport(module, "CloseCard"));
  }
  return d;
}

// The sound-device driver binds its port on the first InitCard of a process, so every test
// of one process names the same port.
inline int SoundDriverPort() {
  static const int port = FreeUdpPort();
  return port;
}

}  // namespace xvc::test
