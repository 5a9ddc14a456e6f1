#pragma once
// What the runtime host and the core share about channels: the host's status records and
// tables (the core's extension-dialling scan reads and writes trunk records), and the row
// interface through which the core writes the host's channel list without knowing its
// toolkit. The host implements the rows for its window; a headless host or a test in memory.
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

inline constexpr int kMaxTrunkChannels = 360;
inline constexpr int kMaxExtensionChannels = 361;
inline constexpr int kMaxFaxChannels = 361;

struct OneChnStatus {
  int32_t state = 0;      // trunks: 0 idle, 1 in a call
  int32_t channel = -1;   // absolute driver channel; -1 not yet assigned
  char typeName[20] = {};  // "外线", "内线" or "传真" (GBK)
  int64_t startTime = 0;  // calendar seconds when the current call began
  int32_t talkSeconds = 0;
  int32_t callCount = 0;
};

struct ChnStatusTables {
  OneChnStatus* trunks[kMaxTrunkChannels] = {};
  int32_t trunkCount = 0;
  OneChnStatus* extensions[kMaxExtensionChannels] = {};
  OneChnStatus* faxes[kMaxFaxChannels] = {};
  int32_t extensionCount = 0;
  OneChnStatus** extensionTable = extensions;
  int32_t faxCount = 0;
  OneChnStatus** faxTable = faxes;
  int32_t reportedTrunkCount = 0;
};

// ORDER channel-list-columns
// The channel list's columns: the host's scheduling thread and the core's extension scan
// address cells by these indexes.
enum ChannelColumn {
  kColumnChannel = 0,  // absolute channel number; also holds the row's image
  kColumnType = 1,
  kColumnStart = 2,
  kColumnTalk = 3,
  kColumnCalled = 4,
  kColumnCaller = 5,
  kColumnState = 6,
  kColumnCount = 7,
  kChannelColumnCount = 8,
};

// The row images: the row of an idle trunk shows image 0, the row of a trunk in a call image 1.
enum ChannelImage { kImageIdle = 0, kImageConnected = 1 };

// A call's start as the list shows it: local time "%Y-%m-%d %H:%M:%S". Calls start by the
// dozen within one second on a busy host, so the text of the last second is kept.
inline std::string ChannelStartText(int64_t seconds) {
  thread_local int64_t lastSeconds = INT64_MIN;
  thread_local std::string lastText;
  if (seconds != lastSeconds) {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    lastText = buf;
    lastSeconds = seconds;
  }
  return lastText;
}

// A call's length as "%H:%M:%S"; hours count within the day, so 25 hours show 01:00:00.
inline std::string ChannelTalkText(int64_t seconds) {
  const int64_t inDay = ((seconds % 86400) + 86400) % 86400;
  const int parts[3] = {int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60)};
  std::string text = "00:00:00";
  for (int i = 0; i < 3; ++i) {
    text[size_t(3 * i)] = char('0' + parts[i] / 10);
    text[size_t(3 * i + 1)] = char('0' + parts[i] % 10);
  }
  return text;
}

// One row per channel; columns as the host's channel list shows them. Texts are UTF-8.
class ChannelRows {
public:
  virtual ~ChannelRows() = default;
  virtual void SetText(int row, int column, const std::string& text) = 0;
  virtual void SetImage(int row, int column, int image) = 0;
  virtual std::string GetText(int row, int column) = 0;
};
