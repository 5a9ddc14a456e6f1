#pragma once
// The channel list's columns: the host's scheduling thread and the core's extension scan
// address cells by these indexes, the window shows these headings and widths.
#include <cstddef>
#include <iterator>

#include "core/channel_status.h"

struct ChannelColumnInfo {
  const char* heading;
  int width;  // pixels
};

// ORDER channel-list-columns
inline constexpr ChannelColumnInfo kChannelColumns[] = {
    {"通道号", 60},    {"通道类型", 80}, {"开始时间", 130}, {"时长", 80},
    {"被叫号码", 100}, {"主叫号码", 100}, {"流程状态", 100}, {"户叫次数", 100},
};
static_assert(std::size(kChannelColumns) == kChannelColumnCount);
