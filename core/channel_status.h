#pragma once
// What the runtime host and the core share about channels: the host's status records and
// tables (the core's extension-dialling scan reads and writes trunk records), and the row
// interface through which the core writes the host's channel list without knowing its
// toolkit. The host implements the rows for its window; a headless host or a test in memory.
#include <cstdint>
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

// One row per channel; columns as the host's channel list shows them. Texts are UTF-8.
class ChannelRows {
public:
  virtual ~ChannelRows() = default;
  virtual void SetText(int row, int column, const std::string& text) = 0;
  virtual void SetImage(int row, int column, int image) = 0;
  virtual std::string GetText(int row, int column) = 0;
};
