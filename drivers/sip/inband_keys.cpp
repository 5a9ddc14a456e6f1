/*
 * Turns A-law audio into linear samples and runs them through spandsp's DTMF receiver, which
 * reports digits through OnDigits while dtmf_rx is running. Feed lends it the caller's string for
 * just that call, and tone state carries over between calls until Reset.
 */
#include "drivers/sip/inband_keys.h"

#include <spandsp.h>

#include "drivers/sip/rtp_packet.h"

namespace trellis {

struct InbandKeys::State {
  dtmf_rx_state_t* detector = nullptr;
  std::string* sink = nullptr;  // valid only during Feed
};

namespace {
void OnDigits(void* user, const char* digits, int length) {
  auto* s = static_cast<InbandKeys::State*>(user);
  if (s->sink && digits && length > 0) s->sink->append(digits, size_t(length));
}
}  // namespace

InbandKeys::InbandKeys() : m_state(new State) { m_state->detector = dtmf_rx_init(nullptr, OnDigits, m_state); }

InbandKeys::~InbandKeys() {
  if (m_state->detector) dtmf_rx_free(m_state->detector);
  delete m_state;
}

void InbandKeys::Reset() {
  if (m_state->detector) dtmf_rx_free(m_state->detector);
  // A fresh detector keeps a tone half heard in one call out of the next.
  m_state->detector = dtmf_rx_init(nullptr, OnDigits, m_state);
}

void InbandKeys::Feed(const uint8_t* alaw, size_t count, std::string* keys) {
  if (!m_state->detector || count == 0) return;
  int16_t linear[1500];
  // Samples beyond the 1500 that fit the stack buffer are dropped.
  if (count > sizeof linear / sizeof linear[0]) count = sizeof linear / sizeof linear[0];
  for (size_t i = 0; i < count; ++i) linear[i] = AlawToLinear(alaw[i]);
  m_state->sink = keys;
  dtmf_rx(m_state->detector, linear, int(count));
  m_state->sink = nullptr;
}

}  // namespace trellis
