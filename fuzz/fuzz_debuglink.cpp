// Arbitrary bytes as debug-link datagrams: the dispatcher must accept or drop each one without
// reading outside it, and whatever it hands a callback must be readable the way the script
// engine and the studio read it (texts end within their fields, counts match the bytes).
// Each input is dispatched as it is, and again behind a valid mark so the type, length and
// text rules are reached at once. The same bytes then drive the text batch of the variable
// report through a real link on loopback, and every datagram it sends must pass the dispatcher.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "debuglink/datagram.h"
#include "debuglink/debug_link.h"
#include "debuglink/dispatcher.h"
#include "platform/clock.h"

namespace {

using namespace xvc::debuglink;

const uint32_t kLoopback = 0x7F000001;
const PeerAddresses kInterpreter{std::nullopt, kLoopback};
const PeerAddresses kStudio{kLoopback, std::nullopt};

void Require(bool condition) {
  if (!condition) std::abort();
}

size_t Sink(const char* text, size_t width) {
  const void* end = std::memchr(text, 0, width);
  Require(end != nullptr);
  return size_t(static_cast<const char*>(end) - text);
}

// Reads every byte a callback is given, as its receivers do.
void ReadBack(void* context, int32_t type, const char* detail, const void* data, int32_t reserved) {
  volatile size_t& total = *static_cast<volatile size_t*>(context);
  Require(reserved == 0);
  switch (type) {
    case kFollowTrunk:
      total = total + size_t(static_cast<const VB_FollowTrunkST*>(data)->trunk);
      break;
    case kStopFollowing:
      Require(data == nullptr && detail == nullptr);
      break;
    case kSetBreakpoint:
    case kPosition: {
      const auto* p = static_cast<const VB_SetStopST*>(data);
      total = total + Sink(p->file, sizeof p->file) + size_t(p->line);
      break;
    }
    case kClearBreakpoint: {
      const auto* p = static_cast<const VB_ClearStopST*>(data);
      total = total + Sink(p->file, sizeof p->file) + size_t(p->line);
      break;
    }
    case kClearFileBreakpoints:
      total = total + Sink(static_cast<const VB_ClearFileST*>(data)->file, kFileField);
      break;
    case kIntValues:
    case kFloatValues:
    case kExactFloatValues: {
      const auto* head = static_cast<const VB_ValuesHeadST*>(data);
      Require(head->count >= 0);
      total = total + Sink(head->function, sizeof head->function) + size_t(head->line);
      const auto* entries = reinterpret_cast<const VB_ValueST*>(head + 1);
      for (int32_t i = 0; i < head->count; ++i) {
        total = total + Sink(entries[i].name, sizeof entries[i].name) + size_t(entries[i].value);
      }
      break;
    }
    case kTextValues: {
      const auto* pair = static_cast<const VB_TextPairST*>(data);
      Require(std::strlen(pair->name) > 0);
      total = total + Sink(detail, kNameField) + std::strlen(pair->name) + std::strlen(pair->value) +
              size_t(pair->line);
      break;
    }
    default:
      std::abort();  // nothing else may be delivered
  }
}

size_t g_total = 0;

void DispatchBoth(std::span<const uint8_t> datagram) {
  DispatchDatagram(datagram, kLoopback, kInterpreter, &ReadBack, &g_total);
  DispatchDatagram(datagram, kLoopback, kStudio, &ReadBack, &g_total);
}

// A link whose reports go to a plain socket that the fuzzer drains after every post.
struct ReportWire {
  ReportWire() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    Require(link.Open(0, nullptr, nullptr));
    link.SetReportAddr("127.0.0.1", ntohs(address.sin_port));
  }

  void Drain() {
    uint8_t buffer[2048];
    for (;;) {
      ssize_t length = recv(fd, buffer, sizeof buffer, 0);
      if (length < 0) return;
      std::span<const uint8_t> datagram(buffer, size_t(length));
      Require(CheckDatagram(datagram) == Verdict::kDelivered);
      Require(buffer[5] == kTextValues);
      // A batch never grows past the flush mark: a pair alone reaches it at most.
      Require(size_t(length) <= kTextsHeadSize + kTextFlushMark);
      Require(ReadInt32(buffer + 6) >= 1);
      DispatchDatagram(datagram, kLoopback, kStudio, &ReadBack, &g_total);
    }
  }

  int fd = -1;
  DebugLink link;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The report pauses would otherwise cost real time on every post.
  static xvc::ManualClock clock;
  xvc::SetSystemClock(&clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DispatchBoth(std::span<const uint8_t>(data, size));

  std::vector<uint8_t> framed(std::begin(kMark), std::end(kMark));
  framed.insert(framed.end(), data, data + size);
  DispatchBoth(framed);

  static ReportWire wire;
  FuzzedDataProvider input(data, size);
  for (int post = 0; post < 8 && input.remaining_bytes() > 0; ++post) {
    const int32_t positions[] = {kTextFirst, 5, kTextLast, kTextAlone, input.ConsumeIntegral<int32_t>()};
    int32_t position = input.PickValueInArray(positions);
    std::string name = input.ConsumeRandomLengthString(600);
    std::string value = input.ConsumeRandomLengthString(2000);
    wire.link.PostStr(post, "fuzz", position, value.c_str(), name.c_str());
    wire.link.Flush();  // the link sends on its own thread
    wire.Drain();
  }
  return 0;
}
