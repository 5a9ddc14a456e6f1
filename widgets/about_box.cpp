/*
 * Builds a fixed-size modal-style dialog from labels, nested layouts and an OK button, with a link
 * whose target is read from an ini file during construction. The address decides the link's form
 * once: a non-empty one gives a clickable anchor, an empty one a disabled label. Widgets are
 * created without parents and pass to the dialog when their layouts join its main layout.
 */
#include "widgets/about_box.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/app_dir.h"
#include "platform/profile.h"

namespace {

constexpr const char* kLinkText = "查看Orrery网站";
constexpr const char* kOk = "确定";
constexpr const char* kSection = "运行平台";
constexpr const char* kAddressKey = "网站地址";

}  // namespace

QString AboutBox::WebsiteAddress() {
  // The file name is appended directly, so the directory string must end in its own separator.
  const std::string address =
      xvc::ReadProfileString(xvc::ApplicationDirectory() + "CTI.ini", kSection, kAddressKey, "");
  // Trimming makes a value of only spaces count as empty, which selects the disabled link.
  return QString::fromStdString(address).trimmed();
}

AboutBox::AboutBox(const QString& title, const QString& versionText, const QIcon& appIcon,
                   QWidget* parent)
    : QDialog(parent) {
  setObjectName("aboutBox");
  setWindowTitle(title);
  auto* icon = new QLabel;
  icon->setObjectName("aboutIcon");
  icon->setPixmap(appIcon.pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  auto* version = new QLabel(versionText);
  version->setObjectName("aboutVersion");
  m_link = new QLabel;
  m_link->setObjectName("aboutLink");
  const QString address = WebsiteAddress();
  const QString linkText = QString::fromUtf8(kLinkText).toHtmlEscaped();
  if (address.isEmpty()) {
    m_link->setText(linkText);
    m_link->setEnabled(false);
  } else {
    // One arg call fills both places, so "%2F" inside an address is not taken for a placeholder.
    // Escaping keeps quotes and ampersands inside the href.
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
  buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8(kOk));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}
