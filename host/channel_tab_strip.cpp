#include "host/channel_tab_strip.h"

#include <QContextMenuEvent>
#include <QMenu>

#include "host/painted_icons.h"
#include "host/warning_box.h"

namespace {

constexpr const char* kTrunkTab = "中继通道状态";
constexpr const char* kAgentTab = "座习通道状态";
constexpr const char* kInsertAction = "Insert Item";
constexpr const char* kDeleteAction = "Delete Item";
constexpr const char* kRenameAction = "Rename";
constexpr const char* kNewItemLabel = "New SS_WHITERECT Item";
constexpr const char* kInsertFailed =
    "InsertItem(...) failed.\nPossible errors:\n1. Item index out of range.";
constexpr const char* kDeleteFailed =
    "DeleteItem(...) failed.\nPossible errors:\n1. Item index out of range.";
constexpr const char* kEditFailed =
    "EditLabel(...) failed.\nPossible errors:\n1. Item index out of range.\n2. Item not "
    "selected.\n3. CTCS_EDITLABELS style not specified.";
constexpr const char* kInvalidLabel = "Invalid label name";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

ChannelTabStrip::ChannelTabStrip(QWidget* parent) : QTabBar(parent) {
  setObjectName("channelTabs");
  setDrawBase(false);
  setExpanding(false);
  setIconSize(QSize(16, 16));
  // The strip is 20 pixels high; tabs sized for the font alone would be cut off at the bottom.
  setStyleSheet(QStringLiteral(
      "QTabBar::tab { height: 16px; padding: 0px 10px; margin-right: -1px;"
      " border: 1px solid palette(mid); border-top: none; background: palette(button); }"
      "QTabBar::tab:selected { background: palette(base); }"));
  addTab(painted_icons::ChannelTab(0), Text(kTrunkTab));
  addTab(painted_icons::ChannelTab(1), Text(kAgentTab));
  setCurrentIndex(0);
}

QMenu* ChannelTabStrip::CreateContextMenu(const QPoint& position) {
  const int clicked = tabAt(position);
  auto* menu = new QMenu(this);
  menu->setObjectName("channelTabsMenu");
  // A click beside the tabs inserts after the last one.
  menu->addAction(Text(kInsertAction), this, [this, clicked] {
    InsertItem(clicked >= 0 ? clicked : count(), Text(kNewItemLabel));
  });
  QAction* remove = menu->addAction(Text(kDeleteAction), this, [this, clicked] { DeleteItem(clicked); });
  QAction* rename = menu->addAction(Text(kRenameAction), this, [this, clicked] { EditLabel(clicked); });
  remove->setEnabled(clicked >= 0);
  rename->setEnabled(clicked >= 0);
  return menu;
}

bool ChannelTabStrip::InsertItem(int index, const QString& label) {
  if (index < 0 || index > count()) {
    ShowWarningBox(this, Text(kInsertFailed));
    return false;
  }
  insertTab(index, label);
  return true;
}

bool ChannelTabStrip::DeleteItem(int index) {
  if (index < 0 || index >= count()) {
    ShowWarningBox(this, Text(kDeleteFailed));
    return false;
  }
  removeTab(index);
  return true;
}

// The strip is not created editable, so editing a label in place is refused for every tab.
bool ChannelTabStrip::EditLabel(int /*index*/) {
  ShowWarningBox(this, Text(kEditFailed));
  return false;
}

bool ChannelTabStrip::SetItemLabel(int index, const QString& label) {
  if (label.isEmpty()) {
    ShowWarningBox(this, Text(kInvalidLabel));
    return false;
  }
  if (index < 0 || index >= count()) return false;
  setTabText(index, label);
  return true;
}

void ChannelTabStrip::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = CreateContextMenu(event->pos());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}
