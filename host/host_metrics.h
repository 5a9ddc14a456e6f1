#pragma once
// What a host shows to a Prometheus server: GET /metrics on the address and port of section
// [监控配置] of CTI.ini (指标端口, 0 or missing: off; 指标地址, default 127.0.0.1). The
// scheduling thread counts calls and times its passes here as they happen, and once a second
// brings over what the core and the card driver have counted (SQL calls, pool connections,
// the agent queue, RTP packets, refused calls); the HTTP server's own thread only reads.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace prometheus {
class Counter;
class Exposer;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

class HostMetrics {
public:
  // The metrics of this host served on address:port; null when the port cannot be bound,
  // with the reason in *problem.
  static std::unique_ptr<HostMetrics> Serve(const std::string& address, int port, std::string* problem);
  ~HostMetrics();
  HostMetrics(const HostMetrics&) = delete;
  HostMetrics& operator=(const HostMetrics&) = delete;

  // The bound port (the one asked for, or the kernel's choice for 0).
  int Port() const { return m_port; }

  // The host's state (a card::HostState): xvc_host_state{state} is 1 for it, 0 for the others.
  // Called by whichever thread changes the state.
  void State(int state);

  // Called on the scheduling thread.
  void CallStarted();
  void CallEnded();
  void FlowFault();
  // One pass took `seconds` of wall time. True once a second: then the caller hands over
  // the trunks' states and the core's counters with Refresh.
  bool Pass(double seconds);
  // Busy and idle trunks now, and the core's and the driver's counters read through `stats`
  // (the core's HalyardStats; null: none).
  void Refresh(int busyTrunks, int idleTrunks, int32_t (*stats)(char*, int32_t));

private:
  HostMetrics() = default;
  // A counter that mirrors a total kept elsewhere: it moves on by what that total gained.
  struct Mirror {
    prometheus::Counter* counter = nullptr;
    uint64_t seen = 0;
    void Follow(uint64_t total);
  };

  std::shared_ptr<prometheus::Registry> m_registry;
  std::unique_ptr<prometheus::Exposer> m_exposer;
  int m_port = 0;
  prometheus::Counter* m_callsStarted = nullptr;
  prometheus::Counter* m_callsEnded = nullptr;
  prometheus::Counter* m_flowFaults = nullptr;
  prometheus::Gauge* m_states[3] = {};  // ORDER host-states
  prometheus::Gauge* m_busy = nullptr;
  prometheus::Gauge* m_idle = nullptr;
  prometheus::Histogram* m_passTime = nullptr;
  prometheus::Gauge* m_passWorst = nullptr;
  double m_worst = 0;
  prometheus::Gauge* m_poolOpen = nullptr;
  prometheus::Gauge* m_queueConnected = nullptr;
  // By the "name" of the core's and the driver's lines.
  std::map<std::string, Mirror> m_mirrors;
  std::chrono::steady_clock::time_point m_nextRefresh{};
};
