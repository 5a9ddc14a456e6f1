// Threads of the host. The initialisation thread runs once: it initialises the core and the
// card, builds the channel records and the script system, and schedules the start-up script.
// The scheduling thread is the only one that runs scripts: each pass visits every trunk once
// (a new call, one script step, or the end of a call), then lets the core scan the
// extensions, then sleeps 10 ms. A load compiles on the thread that asked for it (the
// window's loader, the headless command loader or the initialisation thread) into a script
// system of its own, beside the running one; only when that compile succeeded is the
// scheduling thread stopped, the new program moved into the running system, the database
// pool opened and the thread started again, which resets every trunk's voice flow.
#include "host/host_runtime.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

#include "core/halyard.h"
#include "debugwindow/lantern.h"
#include "host/host_metrics.h"
#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/profile.h"
#include "platform/text_format.h"
#include "script/system/vsystem.h"

namespace {

constexpr const char* kStartupSection = "启动文件";
constexpr const char* kStartupKey = "文件";
// How long a call's end-of-call flow may go on after the call (it may wait for an SQL call);
// the trunk takes no call meanwhile.
constexpr const char* kFlowSection = "流程配置";
constexpr const char* kDownLimitKey = "挂机流程时限秒";
constexpr int kDefaultDownLimitSeconds = 30;
constexpr const char* kEndingState = "结束流程";
constexpr const char* kNotReady = "卡还未初始化完成,请稍后加载";
// Waiting does not help these two: say what is wrong instead.
constexpr const char* kCardFailed = "卡初始化失败,无法加载脚本";
constexpr const char* kNoTrunk = "板卡没有外线,无法加载脚本";
constexpr const char* kReady = "初始化完成";
// A load that leaves the running program in place; the compiler's own messages come first.
constexpr const char* kScriptHasErrors = "脚本%s有错误,未载入";
constexpr const char* kScriptUnreadable = "无法打开脚本文件%s,未载入";
constexpr const char* kMetricsSection = "监控配置";
constexpr const char* kMetricsPortKey = "指标端口";
constexpr const char* kMetricsAddressKey = "指标地址";
constexpr const char* kMetricsServed = "指标服务: http://%s:%d/metrics";
constexpr const char* kMetricsFailed = "指标服务无法在%s:%d启动: %s";
constexpr const char* kDebugLinkFailed = "调试服务无法在%s:%d打开,调试器连不上本机";
constexpr uint32_t kStartupDelayMs = 500;
constexpr uint32_t kPassSleepMs = 10;
// The scheduling thread's name as `ps -L` and /proc show it, so an operator (and a test) can
// see that one, and only one, drives the trunks.
constexpr const char* kSchedulingThreadName = "xvc-scheduler";

// Keeps what a compile says that an operator needs: the errors and warnings it counted, and
// its last message (the error count). The per-line progress messages are left out.
struct CompileReport {
  const CVSystem* system = nullptr;
  int counted = 0;
  std::vector<std::string> counts;
  std::string last;

  static void Sink(void* context, int, int, const char* gbkText) {
    auto& self = *static_cast<CompileReport*>(context);
    // A counted message is sent right after its count was raised.
    const int counted = self.system->errorCount + self.system->warningCount;
    if (counted != self.counted) self.counts.push_back(gbkText);
    self.counted = counted;
    self.last = gbkText;
  }
  void Show() const {
    for (const std::string& text : counts) AddCTIData(xvc::GbkToUtf8(text).c_str());
    if (!last.empty()) AddCTIData(xvc::GbkToUtf8(last).c_str());
  }
};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

HostRuntime::HostRuntime(HostView& view, std::string commandLine)
    : m_view(view), m_commandLine(std::move(commandLine)) {}

HostRuntime::~HostRuntime() {
  // The initialisation thread may still start the scheduling thread (the start-up load):
  // let it finish first, then stop whatever it started.
  if (m_initThread.joinable()) m_initThread.join();
  Stop();
}

std::string HostRuntime::StartTimeText(int64_t seconds) { return ChannelStartText(seconds); }

std::string HostRuntime::TalkTimeText(int64_t seconds) { return ChannelTalkText(seconds); }

void HostRuntime::Start() { m_initThread = std::thread([this] { Initialise(); }); }

void HostRuntime::WaitUntilReady() {
  if (m_initThread.joinable()) m_initThread.join();
}

void HostRuntime::Initialise() {
  int32_t firstTrunk = 0, trunks = 0, firstUser = 0, users = 0, firstFax = 0, faxes = 0;
  // The card turns callers away from its first moment: the flow is loaded only afterwards.
  HalyardOpenCardWithoutFlow();
  m_cardFailed = !InitHalyard(&firstTrunk, &trunks, &firstUser, &users, &firstFax, &faxes);
  if (m_cardFailed) AddCTIData(kCardFailed);
  if (!m_cardFailed) {
    m_getChnInfo = Get_GetChnInfo();
    m_initLink = Get_InitLink();
    m_actChn = Get_ActChn();
  }
  // The card started without a flow; the state is told again for the debug list and the
  // metrics, and for a driver that does not know the flag of InitCard.
  SetState(State::kNoFlow);
  if (!m_cardFailed) {
    BuildTables(firstTrunk, trunks, firstUser, users, firstFax, faxes);
    FillRows();
    if (trunks >= 1) {
      m_system = std::make_unique<CVSystem>(firstTrunk, trunks, true);
      if (!m_system->debugLinkOpen)
        AddCTIData(xvc::Format(kDebugLinkFailed, m_system->debugLinkAddress.c_str(), m_system->debugLinkPort).c_str());
      StartMetrics();
      // A flow that ends for a fault says so where the operator looks, and is counted.
      m_system->faultContext = m_metrics.get();
      m_system->faultSink = [](void* metrics, const char* line) {
        AddCTIData(line);
        if (metrics) static_cast<HostMetrics*>(metrics)->FlowFault();
      };
      // Which program new calls take while an old one still runs calls, and when it goes.
      m_system->noticeSink = [](void*, const char* line) { AddCTIData(line); };
      const int limit = xvc::ReadProfileInt(xvc::ApplicationDirectory() + "CTI.ini", kFlowSection, kDownLimitKey,
                                            kDefaultDownLimitSeconds);
      m_system->downLimitMs = uint32_t(limit > 0 ? limit : kDefaultDownLimitSeconds) * 1000;
    }
  }
  if (!m_commandLine.empty()) m_startupScript = ConfiguredStartupScript();
  m_cardReady = true;
  AddCTIData(kReady);
  if (m_startupScript.find(".xvc") != std::string::npos) {
    xvc::SystemClock().SleepMs(kStartupDelayMs);
    LoadScript(m_startupScript);
  }
}

void HostRuntime::StartMetrics() {
  const std::string ini = xvc::ApplicationDirectory() + "CTI.ini";
  const int port = xvc::ReadProfileInt(ini, kMetricsSection, kMetricsPortKey, 0);
  if (port <= 0 || port > 65535) return;
  const std::string address = Trim(xvc::ReadProfileString(ini, kMetricsSection, kMetricsAddressKey, "127.0.0.1"));
  std::string problem;
  m_metrics = HostMetrics::Serve(address.empty() ? "127.0.0.1" : address, port, &problem);
  if (m_metrics) m_metrics->State(int(CurrentState()));
  if (m_metrics)
    AddCTIData(xvc::Format(kMetricsServed, address.c_str(), m_metrics->Port()).c_str());
  else
    AddCTIData(xvc::Format(kMetricsFailed, address.c_str(), port, problem.c_str()).c_str());
}

void HostRuntime::BuildTables(int firstTrunk, int trunks, int firstUser, int users, int firstFax,
                              int faxes) {
  m_records.assign(size_t(trunks + users + faxes), OneChnStatus{});
  size_t next = 0;
  auto assign = [&](int first, int count, const char* typeName, OneChnStatus** table) {
    const std::string gbk = xvc::Utf8ToGbk(typeName);
    for (int c = first; c < first + count; ++c) {
      OneChnStatus& r = m_records[next++];
      r.channel = c;
      std::snprintf(r.typeName, sizeof r.typeName, "%s", gbk.c_str());
      table[c - first] = &r;
    }
  };
  m_tables.reportedTrunkCount = trunks;
  m_tables.trunkCount = trunks;
  assign(firstTrunk, trunks, "外线", m_tables.trunks);
  assign(firstUser, users, "内线", m_tables.extensions);
  assign(firstFax, faxes, "传真", m_tables.faxes);
  m_tables.extensionCount = users;
  m_tables.faxCount = faxes;
  m_tables.extensionTable = m_tables.extensions;
  m_tables.faxTable = m_tables.faxes;
}

void HostRuntime::FillRows() {
  for (int t = 0; t < m_tables.trunkCount; ++t) {
    const OneChnStatus& r = *m_tables.trunks[t];
    m_view.InsertRow(t);
    m_view.SetImage(t, kColumnChannel, 0);
    m_view.SetText(t, kColumnChannel, std::to_string(r.channel));
    m_view.SetText(t, kColumnType, xvc::GbkToUtf8(r.typeName));
    m_view.SetText(t, kColumnState, "空闲");
    m_view.SetText(t, kColumnCount, "0");
  }
}

void HostRuntime::LoadScript(const std::string& path) {
  std::lock_guard load(m_loadLock);
  if (m_shutdown) return;
  // A card that failed or reported no trunk has no script system to load into.
  if (!m_cardReady || !m_system) {
    m_view.Warn(!m_cardReady ? kNotReady : m_cardFailed ? kCardFailed : kNoTrunk);
    return;
  }
  if (path.find(".xvc") == std::string::npos) return;
  std::unique_ptr<CVSystem> compiled = Compile(path);
  if (!compiled) return;
  std::lock_guard loop(m_loopLock);
  if (m_shutdown) return;
  StopLoop();
  m_system->AdoptProgram(*compiled);
  // A script that names a database connection gets its pool; the connections open in the
  // background, and the trunks' SQL calls fail at once until they do. The trunks stay stopped
  // for the pool start alone (it does not wait): it rewrites the trunks' connections, which
  // the SQL functions use on the scheduling thread.
  if (!m_system->dbConnText.empty()) StartDBPool(m_system->dbConnText.c_str());
  StartLoop();
  FlowAdopted();
}

std::string HostRuntime::ConfiguredStartupScript() {
  return Trim(xvc::ReadProfileString(xvc::ApplicationDirectory() + "CTI.ini", kStartupSection, kStartupKey, ""));
}

std::unique_ptr<CVSystem> HostRuntime::Compile(const std::string& path) {
  // Sized like the running system, so that the compiled program has state for every trunk;
  // without a debug link, which stays with the running system.
  auto compiled = std::make_unique<CVSystem>(0, m_system->trunkCount, false);
  CompileReport report;
  report.system = compiled.get();
  compiled->msgContext = &report;
  compiled->msgCallback = &CompileReport::Sink;
  if (!compiled->LoadFile(path.c_str(), true)) {
    AddCTIData(xvc::Format(kScriptUnreadable, path.c_str()).c_str());
    return nullptr;
  }
  report.Show();
  compiled->msgContext = nullptr;
  compiled->msgCallback = nullptr;
  if (compiled->errorCount > 0) {
    AddCTIData(xvc::Format(kScriptHasErrors, path.c_str()).c_str());
    return nullptr;
  }
  return compiled;
}

void HostRuntime::Stop() {
  std::lock_guard loop(m_loopLock);
  m_shutdown = true;
  StopLoop();
}

void HostRuntime::StartLoop() {
  m_stop = false;
  m_running = true;
  m_loop = std::thread([this] { ScheduleLoop(); });
}

void HostRuntime::StopLoop() {
  m_stop = true;
  if (m_loop.joinable()) m_loop.join();
  m_running = false;
}

void HostRuntime::ScheduleLoop() {
  pthread_setname_np(pthread_self(), kSchedulingThreadName);
  // Only idle trunks start afresh: a call in progress goes on, on the program it began with.
  for (int t = 0; t < m_tables.trunkCount; ++t)
    if (m_tables.trunks[t]->state == 0) m_system->InitOneTrunk(t);
  auto elapsedNs = [](const timespec& before, const timespec& after) {
    return uint64_t((after.tv_sec - before.tv_sec) * 1'000'000'000LL + (after.tv_nsec - before.tv_nsec));
  };
  while (!m_stop) {
    // Processor time shows the work of a pass; wall-clock time also shows a pass that waits.
    timespec before{}, after{}, wallBefore{}, wallAfter{};
    clock_gettime(CLOCK_MONOTONIC, &wallBefore);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    Pass();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    clock_gettime(CLOCK_MONOTONIC, &wallAfter);
    const uint64_t wallNs = elapsedNs(wallBefore, wallAfter);
    m_passCpuNs += elapsedNs(before, after);
    m_passWallNs += wallNs;
    ++m_passes;
    if (m_metrics && m_metrics->Pass(double(wallNs) * 1e-9)) {
      const int busy = CountCalls();
      m_metrics->Refresh(busy, m_tables.trunkCount - busy, HalyardStats);
    }
    xvc::SystemClock().SleepMs(kPassSleepMs);
  }
}

void HostRuntime::Pass() {
  if (m_hangUp.exchange(false)) HangUpOnLoop();
  if (m_initLink) m_initLink();
  const int64_t now = int64_t(xvc::SystemClock().Now());  // one reading serves the whole pass
  for (int t = 0; t < m_tables.trunkCount; ++t) {
    OneChnStatus& r = *m_tables.trunks[t];
    if (r.state == 0) {
      char scratch[64] = {};
      if (m_getChnInfo && m_getChnInfo(r.channel, card::kChannelClass, card::kInfoNewCall, scratch))
        StartCall(t, r);
      else if (!m_system->RunFreeTrunk(t))
        m_system->InitOneTrunk(t);
    } else if (r.state == 1) {
      if (IsTrunkConn(t)) {
        const int64_t elapsed = now - r.startTime;
        if (elapsed > r.talkSeconds) {
          r.talkSeconds = int32_t(elapsed);
          m_view.SetText(t, kColumnTalk, TalkTimeText(elapsed));
        }
        m_system->RunTrunk(t);
      } else {
        EndCall(t, r);
      }
    } else if (r.state == 2 && m_system->ContinueEndTrunk(t)) {
      FinishCall(t, r);
    }
  }
  LookUser(&m_view, &m_tables);
  if (CurrentState() == State::kDraining) CountCallsOnLoop();
}

void HostRuntime::StartCall(int t, OneChnStatus& r) {
  m_system->InitOneFreeTrunk(t);
  char called[20] = {}, caller[20] = {};
  r.startTime = int64_t(xvc::SystemClock().Now());
  r.talkSeconds = 0;
  r.callCount += 1;
  m_view.SetText(t, kColumnStart, StartTimeText(r.startTime));
  m_view.SetText(t, kColumnTalk, TalkTimeText(0));
  r.state = 1;
  m_getChnInfo(r.channel, card::kChannelClass, card::kInfoCalled, called);
  m_getChnInfo(r.channel, card::kChannelClass, card::kInfoCaller, caller);
  called[sizeof called - 1] = caller[sizeof caller - 1] = '\0';
  m_view.SetImage(t, kColumnChannel, 1);
  m_view.SetText(t, kColumnCaller, xvc::GbkToUtf8(caller));
  m_view.SetText(t, kColumnCalled, xvc::GbkToUtf8(called));
  m_view.SetText(t, kColumnState, "接通状态");
  m_view.SetText(t, kColumnCount, std::to_string(r.callCount));
  if (m_metrics) m_metrics->CallStarted();
  TrunkBeginRun(t);
  m_system->RunTrunk(t);
}

void HostRuntime::EndCall(int t, OneChnStatus& r) {
  m_system->InitOneTrunk(t);
  if (m_system->EndTrunk(t)) {
    FinishCall(t, r);
  } else {
    // downmain waits for something: it runs on in the next passes, and the trunk takes no
    // new call until it has ended.
    r.state = 2;
    m_view.SetText(t, kColumnState, kEndingState);
  }
}

void HostRuntime::FinishCall(int t, OneChnStatus& r) {
  if (m_metrics) m_metrics->CallEnded();
  r.state = 0;
  MarkIdle(t);
  TrunkRunOver(t);
}

void HostRuntime::MarkIdle(int t) {
  m_view.SetImage(t, kColumnChannel, 0);
  m_view.SetText(t, kColumnState, "空闲");
  for (int col = kColumnStart; col <= kColumnCaller; ++col) m_view.SetText(t, col, "");
}
