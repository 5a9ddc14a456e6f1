/*
 * Offers tab editing through a context menu whose actions run the same public operations that code
 * can call directly. The clicked tab's index is captured when the menu is built, and the
 * operations check it again when they run, because the tabs may have changed meanwhile. Refusal
 * texts go to Warn, which a subclass must supply.
 */
#include "widgets/editable_tab_strip.h"

#include <QContextMenuEvent>
#include <QMenu>

namespace {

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

EditableTabStrip::EditableTabStrip(QWidget* parent) : QTabBar(parent) {}

QMenu* EditableTabStrip::CreateContextMenu(const QPoint& position) {
  const int clicked = tabAt(position);
  // The strip is the parent, so a menu still alive when the strip is destroyed goes with it.
  auto* menu = new QMenu(this);
  menu->setObjectName(objectName() + QStringLiteral("Menu"));
  // A click beside the tabs inserts after the last one.
  menu->addAction(Text(kInsertAction), this, [this, clicked] {
    // tabAt gives -1 off the tabs; count() is read when the action fires, so three tabs then give
    // index 3.
    InsertItem(clicked >= 0 ? clicked : count(), Text(kNewItemLabel));
  });
  QAction* remove = menu->addAction(Text(kDeleteAction), this, [this, clicked] { DeleteItem(clicked); });
  QAction* rename = menu->addAction(Text(kRenameAction), this, [this, clicked] { EditLabel(clicked); });
  remove->setEnabled(clicked >= 0);
  rename->setEnabled(clicked >= 0);
  return menu;
}

bool EditableTabStrip::InsertItem(int index, const QString& label) {
  // An index equal to count() is valid here and appends. The check is needed because insertTab
  // itself appends on a bad index instead of failing.
  if (index < 0 || index > count()) {
    Warn(Text(kInsertFailed));
    return false;
  }
  insertTab(index, label);
  return true;
}

bool EditableTabStrip::DeleteItem(int index) {
  // Unlike insertion, count() is out of range: with three tabs only 0 to 2 can be deleted.
  if (index < 0 || index >= count()) {
    Warn(Text(kDeleteFailed));
    return false;
  }
  removeTab(index);
  return true;
}

// The strip is not created editable, so editing a label in place is refused for every tab.
bool EditableTabStrip::EditLabel(int /*index*/) {
  Warn(Text(kEditFailed));
  return false;
}

bool EditableTabStrip::SetItemLabel(int index, const QString& label) {
  if (label.isEmpty()) {
    Warn(Text(kInvalidLabel));
    return false;
  }
  if (index < 0 || index >= count()) return false;
  setTabText(index, label);
  return true;
}

void EditableTabStrip::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = CreateContextMenu(event->pos());
  // popup returns at once, so the menu must outlive this handler and delete itself on closing.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}
