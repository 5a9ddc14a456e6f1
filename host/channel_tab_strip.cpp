#include "host/channel_tab_strip.h"

#include "host/painted_icons.h"
#include "host/warning_box.h"

namespace {

constexpr const char* kTrunkTab = "中继通道状态";
constexpr const char* kAgentTab = "座习通道状态";

}  // namespace

ChannelTabStrip::ChannelTabStrip(QWidget* parent) : EditableTabStrip(parent) {
  setObjectName("channelTabs");
  setDrawBase(false);
  setExpanding(false);
  setIconSize(QSize(16, 16));
  // The strip is 20 pixels high; tabs sized for the font alone would be cut off at the bottom.
  setStyleSheet(QStringLiteral(
      "QTabBar::tab { height: 16px; padding: 0px 10px; margin-right: -1px;"
      " border: 1px solid palette(mid); border-top: none; background: palette(button); }"
      "QTabBar::tab:selected { background: palette(base); }"));
  addTab(painted_icons::ChannelTab(0), QString::fromUtf8(kTrunkTab));
  addTab(painted_icons::ChannelTab(1), QString::fromUtf8(kAgentTab));
  setCurrentIndex(0);
}

void ChannelTabStrip::Warn(const QString& text) { ShowWarningBox(this, text); }
