// msgbox: a modal box for people testing scripts. It is shown on the GUI thread, and the
// calling thread (the scheduling thread, normally) waits until the box is closed, so every
// trunk stands still meanwhile. A process without a QApplication cannot show a box; there
// the text goes to standard error and the call returns at once.
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <cstdio>
#include <string>

#include "platform/encoding.h"
#include "stdfuncs/standard_functions.h"
#include "stdfuncs/value_text.h"

namespace dovetail {
namespace {

constexpr const char* kTitle = "脚本调试";

void ShowBox(const QString& text) {
  QMessageBox box(QMessageBox::Information, QString::fromUtf8(kTitle), text, QMessageBox::Ok);
  box.exec();
}

MessageObserver g_observer = nullptr;
void* g_observerContext = nullptr;

void WriteToStandardError(const std::string& utf8) {
  std::string line = utf8 + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ObserveMessages(MessageObserver observer, void* context) {
  g_observer = observer;
  g_observerContext = context;
}

void MsgBox(const CParamList& args, CScriptVar* result) {
  // The text is taken before the result is written: with "out" the two may be one variable.
  const bool hasText = args.Count() >= 1;
  const std::string utf8 = hasText ? xvc::GbkToUtf8(TextForm(*args.At(0), kMessageDecimals)) : "";
  if (result != nullptr) *result = 0;
  if (!hasText) return;
  // A flow test reads the line instead of anyone seeing it, and the flow goes on at once.
  if (g_observer != nullptr) {
    g_observer(g_observerContext, utf8.c_str());
    return;
  }

  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) {
    WriteToStandardError(utf8);
    return;
  }
  const QString text = QString::fromUtf8(utf8);
  if (QThread::currentThread() == app->thread()) {
    ShowBox(text);  // a blocking queued call to our own thread would never return
  } else {
    QMetaObject::invokeMethod(app, [&text] { ShowBox(text); }, Qt::BlockingQueuedConnection);
  }
}

}  // namespace dovetail
