#pragma once
// An about box: the application's icon, its version line and a link to the product's web
// site. The site's address is a setting: key "网站地址" of section "运行平台" in CTI.ini;
// without it the link's text is shown but leads nowhere.
#include <QDialog>
#include <QIcon>
#include <QString>

class QLabel;

class AboutBox final : public QDialog {
  Q_OBJECT

public:
  AboutBox(const QString& title, const QString& version, const QIcon& icon, QWidget* parent = nullptr);

  // Read afresh each time, so a changed CTI.ini counts at the next opening.
  static QString WebsiteAddress();
  QLabel* Link() const { return m_link; }

private:
  QLabel* m_link = nullptr;
};
