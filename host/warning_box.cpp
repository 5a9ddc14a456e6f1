/*
 * Builds a heap-allocated box and returns while it is still open; application modality blocks
 * input to the program's other windows meanwhile.
 */
#include "host/warning_box.h"

#include <QMessageBox>

namespace {
constexpr const char* kTitle = "提示";
}  // namespace

void ShowWarningBox(QWidget* parent, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kTitle), text,
                              QMessageBox::Ok, parent);
  box->setObjectName("hostWarning");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}
