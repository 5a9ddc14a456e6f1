#pragma once
// The workspace tree of the "操作页": the script files of the last compile, their functions
// and each function's variables. A click on a file or a function asks for that file to be
// shown (and, for a function, its definition); variables do nothing.
#include <QTreeWidget>

class CVSystem;

class WorkspaceTree final : public QTreeWidget {
  Q_OBJECT

public:
  explicit WorkspaceTree(QWidget* parent = nullptr);

  // Replaces the tree with what `system` compiled last.
  void Fill(const CVSystem& system);
  // What a click on `item` asks for; nothing for variables.
  void Activate(QTreeWidgetItem* item);

signals:
  // `function` is empty for a file.
  void fileRequested(const QString& path, const QString& function);
};
