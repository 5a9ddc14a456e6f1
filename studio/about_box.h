#pragma once
// The about box "关于 Larkspur": the application's icon, its version line and a link to the
// product's web site, whose address is key "网站地址" of section "运行平台" in CTI.ini;
// without it the link's text is shown but leads nowhere.
#include <QDialog>

class QLabel;

class StudioAboutBox final : public QDialog {
  Q_OBJECT

public:
  explicit StudioAboutBox(QWidget* parent = nullptr);
  QLabel* Link() const { return m_link; }

private:
  QLabel* m_link;
};
