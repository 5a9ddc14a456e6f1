#pragma once
// The tab strip below the channel list: "中继通道状态" and "座习通道状态". Choosing a tab
// changes nothing in the list. A right-click offers to insert, delete and rename tabs; the
// strip is not editable, so renaming is always refused with the strip's own explanation.
#include <QTabBar>

class QMenu;

class ChannelTabStrip final : public QTabBar {
  Q_OBJECT

public:
  explicit ChannelTabStrip(QWidget* parent = nullptr);

  // The right-click menu for a click at `position` (strip coordinates): "Insert Item",
  // "Delete Item" and "Rename", the last two greyed when no tab is under the position.
  // The caller owns the menu.
  QMenu* CreateContextMenu(const QPoint& position);

  // Each returns false, after telling the operator why, when it cannot be done.
  bool InsertItem(int index, const QString& label);
  bool DeleteItem(int index);
  bool EditLabel(int index);
  bool SetItemLabel(int index, const QString& label);

protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};
