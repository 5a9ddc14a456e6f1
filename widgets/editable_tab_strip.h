#pragma once
// A tab strip whose right-click menu offers "Insert Item", "Delete Item" and "Rename". The
// strip is not editable, so renaming is always refused with the strip's own explanation; an
// operation on a tab that does not exist is refused the same way. How a refusal is shown is
// the owner's: each program shows warnings its own way.
#include <QTabBar>

class QMenu;

class EditableTabStrip : public QTabBar {
  Q_OBJECT

public:
  explicit EditableTabStrip(QWidget* parent = nullptr);

  // The right-click menu for a click at `position` (strip coordinates), named after the
  // strip ("<objectName>Menu"); the last two items are greyed when no tab is under the
  // position. The caller owns the menu.
  QMenu* CreateContextMenu(const QPoint& position);

  // Each returns false, after telling the operator why, when it cannot be done.
  bool InsertItem(int index, const QString& label);
  bool DeleteItem(int index);
  bool EditLabel(int index);
  bool SetItemLabel(int index, const QString& label);

protected:
  virtual void Warn(const QString& text) = 0;
  void contextMenuEvent(QContextMenuEvent* event) override;
};
