// A headless host in miniature: it never creates a QApplication (argument "none") or only a
// QCoreApplication (argument "core"), adds lines from its main thread and from a worker, and
// exits with 0 when CreateShow refused as it must, 3 when it claimed to show a window.
#include <QCoreApplication>
#include <cstring>
#include <memory>
#include <thread>

#include "debugwindow/lantern.h"

int main(int argc, char** argv) {
  std::unique_ptr<QCoreApplication> app;
  if (argc > 1 && std::strcmp(argv[1], "core") == 0) app = std::make_unique<QCoreApplication>(argc, argv);

  const bool shown = CreateShow() != 0;
  AddCTIData("初始化卡成功");
  std::thread worker([] { AddCTIData("连接池 1 连接成功"); });
  worker.join();
  AddCTIData("");
  AddCTIData(nullptr);
  AddCTIData("last");
  return shown ? 3 : 0;
}
