/*
 * Builds the whole dialog in its constructor, with the icon beside the version line and link and
 * an OK button below. The address is read once, there, and decides whether the link is live or
 * disabled.
 */
#include "studio/about_box.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/app_dir.h"
#include "platform/profile.h"
#include "studio/studio_icons.h"

namespace {

constexpr const char* kTitle = "关于 Larkspur";
constexpr const char* kVersion = "Fenwick CTI Studio 1.0 版";
constexpr const char* kLinkText = "查看Orrery网站";
constexpr const char* kOk = "确定";
constexpr const char* kSection = "运行平台";
constexpr const char* kAddressKey = "网站地址";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

StudioAboutBox::StudioAboutBox(QWidget* parent) : QDialog(parent), m_link(new QLabel) {
  setObjectName("aboutBox");
  setWindowTitle(Text(kTitle));
  auto* icon = new QLabel;
  icon->setPixmap(studio_icons::Application().pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  auto* version = new QLabel(Text(kVersion));
  version->setObjectName("aboutVersion");
  m_link->setObjectName("aboutLink");
  // Trimming makes a value of nothing but blanks count as no address.
  const QString address = QString::fromStdString(xvc::ReadProfileString(
      xvc::ApplicationDirectory() + "CTI.ini", kSection, kAddressKey, "")).trimmed();
  const QString linkText = Text(kLinkText).toHtmlEscaped();
  if (address.isEmpty()) {
    m_link->setText(linkText);
    m_link->setEnabled(false);
  } else {
    // The address is escaped because a quote in it would end the href early. Passing both texts to
    // one arg call fills the markers in a single pass, so an address containing "%2F" keeps it
    // instead of having its "%2" replaced.
    m_link->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), linkText));
    m_link->setTextFormat(Qt::RichText);
    m_link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_link->setOpenExternalLinks(true);
  }
  auto* texts = new QVBoxLayout;
  texts->addWidget(version);
  texts->addWidget(m_link);
  texts->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  top->addSpacing(12);
  top->addLayout(texts, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  buttons->button(QDialogButtonBox::Ok)->setText(Text(kOk));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  // Installing the layout makes the dialog the parent of the widgets created without one, m_link
  // included, so they are deleted with it.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}
