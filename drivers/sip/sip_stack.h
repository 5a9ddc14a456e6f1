#pragma once
// The SIP side of the driver: one thread that owns the SIP stack, every session and every
// registration. Other threads never call into the stack; they queue a request (SipStack's
// public calls), which wakes the SIP thread without blocking the caller. The SIP thread
// reports back by writing the line table and by telling the media engine which stream a
// call uses.
//
// This file pair is the only place that knows which SIP library the driver is built on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "drivers/sip/line_table.h"
#include "drivers/sip/media_engine.h"
#include "drivers/sip/sip_config.h"

namespace trellis {

using LogSink = std::function<void(const std::string& line)>;

struct SipCounters {
  std::atomic<uint64_t> invites{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> refusedBusy{0};
  std::atomic<uint64_t> refusedCodec{0};
  std::atomic<uint64_t> refusedAuth{0};      // phones' calls whose answer failed
  std::atomic<uint64_t> refusedSource{0};    // outside calls from a source not allowed
  std::atomic<uint64_t> refusedDialRule{0};  // phones dialling a number outside their rule
  std::atomic<uint64_t> refusedLocked{0};    // requests from a locked-out address
  std::atomic<uint64_t> refusedNotServing{0};  // new calls while the host took none (503)
  std::atomic<uint64_t> authFailures{0};     // failed answers to a challenge (first challenges aside)
  std::atomic<uint64_t> lockouts{0};         // addresses locked out
};

class SipStack {
public:
  SipStack();
  ~SipStack();
  // Starts the SIP thread and waits until its socket is bound. False, with a reason, when the
  // stack cannot start (the port is taken, the address is not local). `log` takes the driver's
  // own lines; `show` those meant for the operator (a lock-out), called on the SIP thread.
  // Without `serving` the stack starts as after SetServing(false).
  bool Start(const SipConfig& config, LineTable* lines, MediaEngine* media, LogSink log, LogSink show,
             std::string* error, bool serving = true);
  void Stop();

  // Requests from any thread; each is carried out on the SIP thread, in the order queued.
  void HangUp(int channel, uint32_t generation);                 // BYE, CANCEL or a refusal
  void Dial(int channel, uint32_t generation, const std::string& caller, const std::string& number);
  void Ring(int extension, uint32_t generation);                 // INVITE to its registered contact
  void StopRinging(int extension);                               // CANCEL when it has not answered
  void DropExtension(int extension);                             // end the phone's call
  // Whether the host takes new calls. Not serving, a new INVITE and an OPTIONS outside a call
  // are answered 503 with Retry-After; on the way there, callers still ringing (not yet
  // answered) are turned away the same way before this returns, so that no call reaches the
  // host afterwards. Serving from Start on.
  void SetServing(bool serving);

  SipCounters& counters();

  struct Impl;  // the SIP thread's state, known only to the adapter

private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace trellis
