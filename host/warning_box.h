#pragma once
// The host's warnings: a message box titled "提示" with the warning icon. It is shown without
// a nested event loop, so a warning never stalls the rows that worker threads are writing
// through the GUI thread meanwhile; it deletes itself when the operator closes it.
#include <QString>

class QWidget;

void ShowWarningBox(QWidget* parent, const QString& text);
