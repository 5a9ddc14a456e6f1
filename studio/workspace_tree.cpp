/*
 * Turns the compiled system's lists of byte strings into a tree three levels deep, then maps a
 * click back to a request using only the item's depth and label, so Fill's nesting and Activate's
 * parent checks must change together.
 */
#include "studio/workspace_tree.h"

#include "script/system/vsystem.h"
#include "studio/script_document.h"
#include "studio/studio_icons.h"

namespace {

QString FromBytes(const std::string& bytes) { return FromGbk(QByteArray::fromStdString(bytes)); }

}  // namespace

WorkspaceTree::WorkspaceTree(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("workspaceTree");
  setHeaderHidden(true);
  setColumnCount(1);
  setIconSize(QSize(16, 16));
  connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { Activate(item); });
}

void WorkspaceTree::Fill(const CVSystem& system) {
  // Deletes the old items, so item pointers kept from before a Fill are dead.
  clear();
  CStringArray files;
  system.GetNowScript(files);
  for (const std::string& file : files) {
    // The label doubles as data: Activate emits it as the path, so shortening it for display would
    // break the request.
    auto* fileItem = new QTreeWidgetItem(this, {FromPathBytes(QByteArray::fromStdString(file))});
    // The open and closed pictures stand for the selected and the plain state.
    QIcon picture = studio_icons::TreeImage(0);
    picture.addPixmap(studio_icons::TreeImage(1).pixmap(16, 16), QIcon::Selected);
    fileItem->setIcon(0, picture);
    CStringArray functions;
    system.GetOneScriptFunc(file.c_str(), functions);
    for (const std::string& function : functions) {
      auto* functionItem = new QTreeWidgetItem(fileItem, {FromBytes(function)});
      functionItem->setIcon(0, studio_icons::TreeImage(2));
      CStringArray variables;
      system.GetOneFuncVar(function.c_str(), variables);
      for (const std::string& variable : variables) {
        auto* variableItem = new QTreeWidgetItem(functionItem, {FromBytes(variable)});
        variableItem->setIcon(0, studio_icons::TreeImage(3));
      }
    }
  }
}

void WorkspaceTree::Activate(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  // parent() is null for top-level items, although the tree owns them. A function's parent is such
  // an item; a variable sits one level deeper and matches neither branch.
  if (item->parent() == nullptr) {
    emit fileRequested(item->text(0), {});
  } else if (item->parent()->parent() == nullptr) {
    emit fileRequested(item->parent()->text(0), item->text(0));
  }
}
