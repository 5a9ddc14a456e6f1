/*
 * Builds the channel table, trunks first and extensions after them, and hands idle trunks to
 * incoming calls. With 4 trunks and 2 extensions, channels 4 and 5 are the extensions.
 */
#include "drivers/sip/line_table.h"

#include <memory>

namespace trellis {

void LineTable::Reset(int trunks, int extensions) {
  m_trunks = trunks;
  m_extensions = extensions;
  m_lines.clear();
  for (int i = 0; i < trunks + extensions; ++i) {
    // Held by pointer because a Line contains a mutex and cannot be moved when the vector grows.
    auto line = std::make_unique<Line>();
    line->extension = i >= trunks;
    m_lines.push_back(std::move(line));
  }
}

int LineTable::TakeIdleTrunk(const std::string& called, const std::string& caller, uint32_t* generation) {
  for (int t = 0; t < m_trunks; ++t) {
    Line& line = at(t);
    std::lock_guard lock(line.lock);
    // Test and change share one lock. An idle line whose old SIP session is still open is passed
    // over.
    if (line.stage != Stage::kIdle || line.sessionOpen) continue;
    line.stage = Stage::kOffered;
    line.generation = m_nextGeneration++;
    line.called = called;
    line.caller = caller;
    line.keys.clear();
    line.dialled = false;
    line.outcome = kOutcomeWaiting;
    if (generation) *generation = line.generation;
    return t;
  }
  return -1;
}

void LineTable::PushKey(int channel, char key) {
  if (!Valid(channel) || key == 0) return;
  Line& line = at(channel);
  std::lock_guard lock(line.lock);
  if (line.keys.size() >= kMaxBufferedKeys) line.keys.pop_front();
  line.keys.push_back(key);
}

}  // namespace trellis
