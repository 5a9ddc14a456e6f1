/*
 * Publishes the host's call, trunk, scheduling and driver figures over HTTP for Prometheus to
 * scrape. Serve opens the listener, registers the metrics and keeps raw pointers to them, which
 * the remaining methods then write through. Call events, the state and pass times are written as
 * they are reported. Figures that exist elsewhere as running totals arrive as text in Refresh,
 * which turns them into counter increments through Mirror. Pass tells its caller when the next
 * Refresh is due.
 */
#include "host/host_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

namespace {

// The shortest time between two passes for which Pass returns true.
constexpr auto kRefreshEvery = std::chrono::seconds(1);

// The core's and the driver's "name value" lines that become counters: line name, metric,
// help, label. Names not listed here (a driver's own extras) are left out.
struct MirrorRow {
  // Key under which Serve stores the row's counter and Refresh looks it up, so it must equal the
  // name in the stats text exactly.
  const char* line;
  const char* metric;
  const char* help;
  // Null when the metric has a single series without labels; labelValue is then not read.
  const char* labelName;
  const char* labelValue;
};
// ORDER families: rows of one metric follow each other.
constexpr MirrorRow kMirrors[] = {
    {"sql_calls", "xvc_sql_calls_total", "SQL statements and queries that scripts ran", nullptr, nullptr},
    {"sql_failures", "xvc_sql_failures_total", "SQL calls that came back with the result 0", nullptr, nullptr},
    {"sip_refused_busy", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "busy"},
    {"sip_refused_codec", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "codec"},
    {"sip_refused_auth", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "auth"},
    {"sip_refused_source", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "source"},
    {"sip_refused_dial_rule", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "dial_rule"},
    {"sip_refused_locked", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "locked"},
    {"sip_refused_not_serving", "xvc_calls_refused_total", "Incoming calls the card driver refused", "reason", "not_serving"},
    {"sip_auth_failures", "xvc_sip_auth_failures_total", "Failed answers to a SIP login challenge", nullptr, nullptr},
    {"sip_lockouts", "xvc_sip_lockouts_total", "Addresses locked out after too many failed SIP logins", nullptr, nullptr},
    {"rtp_packets_in", "xvc_rtp_packets_total", "RTP packets received and sent", "direction", "in"},
    {"rtp_packets_out", "xvc_rtp_packets_total", "RTP packets received and sent", "direction", "out"},
    {"rtp_dropped_wrong_source", "xvc_rtp_dropped_total", "RTP packets dropped", "reason", "wrong_source"},
    {"rtp_dropped_malformed", "xvc_rtp_dropped_total", "RTP packets dropped", "reason", "malformed"},
    {"rtp_dropped_other_payload", "xvc_rtp_dropped_total", "RTP packets dropped", "reason", "other_payload"},
};

// ORDER host-states
constexpr const char* kStateLabels[] = {"serving", "no_flow", "draining"};
// The state loops in Serve and State run to a literal 3, so a state added here needs both of them
// changed as well.
static_assert(sizeof kStateLabels / sizeof kStateLabels[0] == 3);

// Wall time of one scheduling pass: a pass runs every 10 ms, so anything near that is late.
const std::vector<double> kPassBuckets = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                          0.005,   0.01,   0.025,   0.05,   0.1,   0.25};

}  // namespace

// Turns a running total into increments, since a Prometheus counter can only grow. With seen at
// 10, totals of 15 and then 4 add 5 and then 4. An unchanged total adds nothing.
void HostMetrics::Mirror::Follow(uint64_t total) {
  // A total below the last one was reset (a driver started again): count from there.
  if (total < seen) seen = 0;
  if (total > seen) counter->Increment(double(total - seen));
  seen = total;
}

// Gives null, with the reason in `problem` if that is not null, when the listener cannot be
// opened, for instance because the port is taken.
std::unique_ptr<HostMetrics> HostMetrics::Serve(const std::string& address, int port, std::string* problem) {
  std::unique_ptr<HostMetrics> m(new HostMetrics);
  try {
    m->m_exposer = std::make_unique<prometheus::Exposer>(address + ":" + std::to_string(port), 1);
  } catch (const std::exception& e) {
    if (problem) *problem = e.what();
    return nullptr;
  }
  // With port 0 the system picks a free port, so the number really bound is read back. The
  // requested one is kept only if the list is empty.
  const std::vector<int> ports = m->m_exposer->GetListeningPorts();
  m->m_port = ports.empty() ? port : ports.front();
  m->m_registry = std::make_shared<prometheus::Registry>();
  prometheus::Registry& r = *m->m_registry;
  auto& calls = prometheus::BuildCounter().Name("xvc_calls_total").Help("Calls the host took and ended").Register(r);
  m->m_callsStarted = &calls.Add({{"event", "started"}});
  m->m_callsEnded = &calls.Add({{"event", "ended"}});
  m->m_flowFaults = &prometheus::BuildCounter()
                         .Name("xvc_flow_faults_total")
                         .Help("Call flows the runtime ended for a fault")
                         .Register(r)
                         .Add({});
  auto& states = prometheus::BuildGauge()
                     .Name("xvc_host_state")
                     .Help("1 for the host's state: serving (takes calls), no_flow (none loaded), draining (stopping)")
                     .Register(r);
  // ORDER host-states
  for (int s = 0; s < 3; ++s) m->m_states[s] = &states.Add({{"state", kStateLabels[s]}});
  auto& trunks = prometheus::BuildGauge().Name("xvc_trunks").Help("Trunks by state").Register(r);
  m->m_busy = &trunks.Add({{"state", "busy"}});
  m->m_idle = &trunks.Add({{"state", "idle"}});
  // The buckets end at 0.25 s, so a pass of 0.4 s shows there only as longer than that; the
  // maximum gauge below keeps its exact length.
  m->m_passTime = &prometheus::BuildHistogram()
                       .Name("xvc_pass_seconds")
                       .Help("Wall time of one scheduling pass over every trunk")
                       .Register(r)
                       .Add({}, prometheus::Histogram::BucketBoundaries(kPassBuckets));
  m->m_passWorst = &prometheus::BuildGauge()
                        .Name("xvc_pass_seconds_max")
                        .Help("Longest scheduling pass since the host started")
                        .Register(r)
                        .Add({});
  m->m_poolOpen = &prometheus::BuildGauge()
                       .Name("xvc_pool_connections_open")
                       .Help("Database pool connections open")
                       .Register(r)
                       .Add({});
  m->m_queueConnected = &prometheus::BuildGauge()
                             .Name("xvc_agent_queue_connected")
                             .Help("1 while the agent-queue application is connected")
                             .Register(r)
                             .Add({});
  prometheus::Family<prometheus::Counter>* family = nullptr;
  std::string familyName;
  for (const MirrorRow& row : kMirrors) {
    // A family is registered whenever the metric name differs from the row before. The seven
    // sip_refused rows thus share one family and differ only in their reason label.
    if (familyName != row.metric) {
      family = &prometheus::BuildCounter().Name(row.metric).Help(row.help).Register(r);
      familyName = row.metric;
    }
    prometheus::Labels labels;
    if (row.labelName) labels[row.labelName] = row.labelValue;
    m->m_mirrors[row.line].counter = &family->Add(labels);
  }
  // Comes last, so a scrape sees either none of these metrics or the whole set. The exposer holds
  // only a weak reference; m_registry is what keeps the registry, and the metrics behind the raw
  // pointers, alive.
  m->m_exposer->RegisterCollectable(m->m_registry);
  return m;
}

HostMetrics::~HostMetrics() = default;

void HostMetrics::State(int state) {
  // State 2 gives 0, 0, 1. A value outside 0 to 2 sets all three gauges to 0.
  for (int s = 0; s < 3; ++s) m_states[s]->Set(s == state ? 1 : 0);
}

void HostMetrics::CallStarted() { m_callsStarted->Increment(); }
void HostMetrics::CallEnded() { m_callsEnded->Increment(); }
void HostMetrics::FlowFault() { m_flowFaults->Increment(); }

bool HostMetrics::Pass(double seconds) {
  m_passTime->Observe(seconds);
  if (seconds > m_worst) {
    m_worst = seconds;
    m_passWorst->Set(seconds);
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextRefresh) return false;
  // Moved on before returning, so further passes within the same second give false. The steady
  // clock keeps changes of the system time from affecting this.
  m_nextRefresh = now + kRefreshEvery;
  return true;
}

// Without a `stats` function only the two trunk gauges are updated.
void HostMetrics::Refresh(int busyTrunks, int idleTrunks, int32_t (*stats)(char*, int32_t)) {
  m_busy->Set(busyTrunks);
  m_idle->Set(idleTrunks);
  if (!stats) return;
  // Only what the fill says it wrote is read: one that failed (the length 0) leaves every
  // counter as it was, and a buffer it did not write is never taken for counters.
  char buffer[2048] = {};
  const int32_t length = stats(buffer, int32_t(sizeof buffer));
  if (length <= 0) return;
  // The text ends at the first NUL, at the reported length or at 2047 bytes, whichever comes
  // first. A reported length of 5000 therefore cannot lead to a read beyond the buffer.
  std::istringstream lines(std::string(buffer, strnlen(buffer, std::min(size_t(length), sizeof buffer - 1))));
  std::string name;
  uint64_t value = 0;
  // Reading stops at the first pair whose value is not a number; the lines after it are not
  // applied in this round.
  while (lines >> name >> value) {
    // The two names tested first are current levels that may fall, so they are set directly;
    // totals go through Follow instead.
    if (name == "pool_connections_open") {
      m_poolOpen->Set(double(value));
    } else if (name == "agent_queue_connected") {
      m_queueConnected->Set(double(value));
    } else if (auto it = m_mirrors.find(name); it != m_mirrors.end()) {
      it->second.Follow(value);
    }
  }
}
