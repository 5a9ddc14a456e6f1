#pragma once
// The docking bar "工具项" at the left edge: a tab control with the single page "操作页",
// which holds the resource tree. The tree only informs; choosing an item does nothing.
#include <QDockWidget>

class QTabWidget;
class QTreeWidget;

class ResourceDock final : public QDockWidget {
  Q_OBJECT

public:
  explicit ResourceDock(QWidget* parent = nullptr);

  QTabWidget* Pages() const { return m_pages; }
  QTreeWidget* Tree() const { return m_tree; }

  // The bar's size before the operator changes it.
  static constexpr int kDefaultWidth = 220;
  static constexpr int kDefaultHeight = 260;

private:
  QTabWidget* m_pages = nullptr;
  QTreeWidget* m_tree = nullptr;
};
