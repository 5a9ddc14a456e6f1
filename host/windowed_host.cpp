// The host with its window: `Brannock [ARG]`. With XVC_SCREENSHOT=FILE in the environment the
// window saves a picture of itself to FILE once the card is ready, and the host ends (this is
// how scripts/screenshot-host.sh looks at the window on a virtual display).
#include <QApplication>
#include <QPixmap>
#include <QString>
#include <cstdio>
#include <string>

#include "host/main_window.h"
#include "host/painted_icons.h"

int RunWindowed(int argc, char** argv, const std::string& commandLine) {
  QApplication app(argc, argv);
  // The debug list window is a window of its own: the host ends with its main window, not
  // with the last window that is open.
  app.setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(painted_icons::Application());

  MainWindow window(commandLine);
  QObject::connect(&window, &MainWindow::closed, &app, &QCoreApplication::quit);

  int status = 0;
  const QString screenshot = qEnvironmentVariable("XVC_SCREENSHOT");
  if (!screenshot.isEmpty()) {
    QObject::connect(&window, &MainWindow::cardReady, &window, [&window, &status, screenshot] {
      if (!window.grab().save(screenshot)) {
        std::fprintf(stderr, "Brannock: cannot write %s\n", screenshot.toLocal8Bit().constData());
        status = 1;
      }
      window.close();
    });
  }

  window.show();
  window.Start();
  const int code = app.exec();
  window.Shutdown();
  return status != 0 ? status : code;
}
