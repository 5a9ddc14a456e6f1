#pragma once
// The runtime host's engine, shared by the window and the headless host: it starts the core
// and the card, builds the channel records, loads scripts and drives every trunk from one
// scheduling thread. What it shows goes through a HostView.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card_driver.h"
#include "core/channel_status.h"

class CVSystem;
class HostMetrics;

// Where the host shows things: the channel rows (written from the scheduling thread; a
// window implementation carries each write to its own thread and waits), and warnings.
class HostView : public ChannelRows {
public:
  virtual void InsertRow(int row) = 0;
  virtual void Warn(const std::string& text) = 0;
};

class HostRuntime {
public:
  // `commandLine` is the host's argument text: any text at all asks for the start-up script.
  HostRuntime(HostView& view, std::string commandLine);
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Starts the initialisation thread. The start-up script, if any, is loaded 500 ms after
  // the card is ready.
  void Start();
  // Loads a script (the menu, or the start-up timer). The script is compiled on the calling
  // thread while the trunks go on running the program they have; a script with errors, or a
  // file that cannot be read, leaves that program running and is reported in the debug list
  // window. Only a compiled script stops the scheduling thread, for the exchange, so one
  // thread drives the trunks at any time. Loads made after Stop change nothing.
  void LoadScript(const std::string& path);
  // Stops the scheduling thread for good (the process is ending, or a test is done); a load
  // still compiling will not start it again. Does not wait for that compile.
  void Stop();

  bool CardReady() const { return m_cardReady; }
  bool Running() const { return m_running; }
  int TrunkCount() const { return m_tables.trunkCount; }
  const OneChnStatus* Trunk(int t) const { return m_tables.trunks[t]; }
  CVSystem* System() const { return m_system.get(); }
  // Blocks until the initialisation (and the start-up load it may schedule) has happened.
  void WaitUntilReady();

  // Passes of the scheduling thread so far, and the processor time and the wall-clock time
  // they took (the sleep between passes left out), for measuring.
  uint64_t Passes() const { return m_passes; }
  uint64_t PassCpuNs() const { return m_passCpuNs; }
  uint64_t PassWallNs() const { return m_passWallNs; }

  // Row texts and formats, shared with the core's scan.
  static std::string StartTimeText(int64_t seconds);
  static std::string TalkTimeText(int64_t seconds);

  // What the host does about new calls (host_state.cpp). No flow until a load succeeds,
  // serving from then on, draining once asked to stop: the card driver is told every change
  // (card::kCmdHostState), so that it turns new callers away while the host is not serving;
  // the metrics show it and the debug list window gets a line.
  // ORDER host-states: the values are card::HostState's.
  enum class State : int32_t { kServing = card::kHostServing, kNoFlow = card::kHostNoFlow, kDraining = card::kHostDraining };
  State CurrentState() const { return State(m_state.load()); }
  // Takes no new call from here on, for good; the calls in progress go on. Waits for the
  // initialisation (and the start-up load it may make) first, so that nothing then changes the
  // state back.
  void BeginDrain();
  // Since BeginDrain: true once a pass that began after it found no call in progress (no trunk
  // in a call, in its end-of-call flow, or held for another's call). A host that never had a
  // flow has no calls.
  bool CallsAllEnded() const;
  // The calls in progress as the last pass while draining counted them; -1 before one has.
  int CallsInProgress() const;
  // Hangs up every call in progress, on the scheduling thread at its next pass; their
  // end-of-call flows then run as after any hang-up.
  void HangUpCalls();
  // Closes the card after Stop: the driver ends what it still holds (the SIP driver sends BYE
  // for every call it has), so that nothing is left half open when the process ends.
  void CloseCard();
  // [流程配置] 停止等待秒 of CTI.ini: how long a drain waits for the calls in progress, in
  // seconds (0: not at all); a value that is not a whole number of 0 or more is said in the
  // debug list window and the default (30) is used.
  static int DrainLimitSeconds();
  // [启动文件] 文件 of CTI.ini, spaces trimmed.
  static std::string ConfiguredStartupScript();

private:
  void Initialise();
  void BuildTables(int firstTrunk, int trunks, int firstUser, int users, int firstFax, int faxes);
  void FillRows();
  // The program of `path` compiled into a system of its own, or null (and the compiler's
  // messages shown) when it cannot be used.
  std::unique_ptr<CVSystem> Compile(const std::string& path);
  void StartLoop();
  void StopLoop();
  void ScheduleLoop();
  void Pass();
  void StartCall(int t, OneChnStatus& r);
  void EndCall(int t, OneChnStatus& r);
  void FinishCall(int t, OneChnStatus& r);
  void MarkIdle(int t);
  void StartMetrics();
  // Host states (host_state.cpp).
  void SetState(State state);
  void FlowAdopted();
  void HangUpOnLoop();
  void CountCallsOnLoop();
  int CountCalls() const;

  HostView& m_view;
  std::string m_commandLine;
  std::string m_startupScript;
  std::vector<OneChnStatus> m_records;
  ChnStatusTables m_tables;
  std::unique_ptr<CVSystem> m_system;
  std::unique_ptr<HostMetrics> m_metrics;  // null unless CTI.ini asks for them
  GetChnInfoFn m_getChnInfo = nullptr;
  InitLinkFn m_initLink = nullptr;
  ActChnFn m_actChn = nullptr;
  std::atomic<bool> m_cardReady{false};
  std::atomic<bool> m_cardFailed{false};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_shutdown{false};
  std::atomic<uint64_t> m_passes{0};
  std::atomic<uint64_t> m_passCpuNs{0};
  std::atomic<uint64_t> m_passWallNs{0};
  // The host's state (-1 until the card has been tried), changed under m_stateLock so that the
  // driver hears the changes in the order they were made.
  std::atomic<int> m_state{-1};
  std::mutex m_stateLock;
  std::atomic<bool> m_flowAdopted{false};
  std::atomic<bool> m_hangUp{false};   // asked of the scheduling thread by HangUpCalls
  std::atomic<int> m_calls{-1};        // counted by the passes while draining
  std::atomic<uint64_t> m_countedAt{0};  // the pass that counted m_calls
  std::atomic<uint64_t> m_drainFrom{0};  // the first pass that began after BeginDrain
  std::mutex m_loadLock;  // one load at a time, held while it compiles
  // Held while the scheduling thread is stopped or started (m_loop, m_stop); never while a
  // script compiles, so Stop does not wait for a compile.
  std::mutex m_loopLock;
  std::thread m_initThread;
  std::thread m_loop;
};
