// A headless host in miniature: it never creates a QApplication (argument "none") or only a
// QCoreApplication (argument "core"), adds lines from its main thread and from a worker, and
// exits with 0 when CreateShow refused as it must, 3 when it claimed to show a window. With
// "observed" the lines go to an observer, which the probe prints after turning it off.
#include <QCoreApplication>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "debugwindow/lantern.h"

int main(int argc, char** argv) {
  std::unique_ptr<QCoreApplication> app;
  if (argc > 1 && std::strcmp(argv[1], "core") == 0) app = std::make_unique<QCoreApplication>(argc, argv);

  const bool observed = argc > 1 && std::strcmp(argv[1], "observed") == 0;
  std::string heard;
  if (observed)
    LanternObserveLines([](void* context, const char* text) { *static_cast<std::string*>(context) += std::string(text) + "|"; },
                        &heard);
  const bool shown = CreateShow() != 0;
  AddCTIData("初始化卡成功");
  std::thread worker([] { AddCTIData("连接池 1 连接成功"); });
  worker.join();
  AddCTIData("");
  AddCTIData(nullptr);
  AddCTIData("last");
  if (observed) {
    LanternObserveLines(nullptr, nullptr);
    std::printf("heard %s\n", heard.c_str());
    std::fflush(stdout);
    AddCTIData("after");
  }
  return shown ? 3 : 0;
}
