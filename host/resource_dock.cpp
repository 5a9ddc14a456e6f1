/*
 * Builds a dock with a fixed tree: one root and three items, created in the constructor and not
 * touched here again. The tree sits in a tab page and the tabs in the dock, so Qt's parent
 * ownership deletes them together.
 */
#include "host/resource_dock.h"

#include <QTabWidget>
#include <QTreeWidget>

#include "host/painted_icons.h"

namespace {

constexpr const char* kTitle = "工具项";
constexpr const char* kPage = "操作页";
constexpr const char* kRoot = "CTI核心服务";

// `image` is the number painted_icons::ResourceTree takes, which differs from the item's position:
// the second item uses picture 3.
struct ResourceItem {
  const char* text;
  int image;
};
// Under the root, in this order.
constexpr ResourceItem kResources[] = {
    {"IVR资源状态", 1},
    {"座席卡资源状态", 3},
    {"传真资源状态", 2},
};

// The page's content asks for the bar's default size, which the dock layout starts from.
class ResourceTree final : public QTreeWidget {
public:
  using QTreeWidget::QTreeWidget;
  QSize sizeHint() const override { return {ResourceDock::kDefaultWidth, ResourceDock::kDefaultHeight}; }
};

}  // namespace

ResourceDock::ResourceDock(QWidget* parent) : QDockWidget(QString::fromUtf8(kTitle), parent) {
  setObjectName("resourceDock");
  setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
  // Created without a parent; addTab below takes it over, as setWidget does with the tabs.
  m_tree = new ResourceTree;
  m_tree->setObjectName("resourceTree");
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  m_tree->setIconSize(QSize(16, 16));
  auto* root = new QTreeWidgetItem(m_tree, {QString::fromUtf8(kRoot)});
  root->setIcon(0, painted_icons::ResourceTree(0));
  for (const ResourceItem& resource : kResources) {
    auto* item = new QTreeWidgetItem(root, {QString::fromUtf8(resource.text)});
    item->setIcon(0, painted_icons::ResourceTree(resource.image));
  }
  root->setExpanded(true);
  m_pages = new QTabWidget;
  m_pages->setObjectName("resourcePages");
  m_pages->setTabPosition(QTabWidget::South);
  m_pages->addTab(m_tree, QString::fromUtf8(kPage));
  setWidget(m_pages);
}
