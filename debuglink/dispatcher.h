#pragma once
// The receiving half of the debug link as a plain function: given one datagram's bytes, its
// sender and the two peer addresses of this side, it decides whether the datagram is accepted
// and calls the host callback. Rejected datagrams are dropped without notice; the verdict is
// returned only so that tests and the fuzzer can see why.
#include <cstdint>
#include <optional>
#include <span>

#include "debuglink/sextant.h"

namespace xvc::debuglink {

// IPv4 addresses in host byte order; nullopt until set (or when the text was not an address).
struct PeerAddresses {
  std::optional<uint32_t> commandIp;  // where this side sends commands: the interpreter
  std::optional<uint32_t> reportIp;   // where this side sends reports: the studio
};

enum class Verdict {
  kDelivered,
  kBadMark,        // shorter than the header or not starting with the mark
  kUnknownType,
  kBadLength,
  kUnterminatedText,  // a fixed text field without its NUL
  kForeignSender,
  kNoCallback,
};

struct DispatchResult {
  Verdict verdict;
  int calls = 0;  // callbacks made
};

// Checks the mark, the type and its length rule, and that every fixed text field ends within
// itself, so a callback can read the texts as C strings.
Verdict CheckDatagram(std::span<const uint8_t> datagram);

// A command is accepted only from the address this side sends reports to, a report only from
// the address it sends commands to; the sender's port is not compared.
bool FromPeer(int type, uint32_t senderIp, const PeerAddresses& peers);

DispatchResult DispatchDatagram(std::span<const uint8_t> datagram, uint32_t senderIp,
                                const PeerAddresses& peers, VB_DebugCallback callback,
                                void* context);

}  // namespace xvc::debuglink
