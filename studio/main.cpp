// Larkspur, the studio: `Larkspur [SCRIPT]` opens the editor frame, with SCRIPT in an editor or
// a new empty script. Only one studio runs per user session; a second start ends at once.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QSplashScreen>
#include <QTimer>

#include "platform/app_dir.h"
#include "platform/instance_lock.h"
#include "studio/file_type.h"
#include "studio/studio_frame.h"
#include "studio/studio_icons.h"

namespace {

constexpr const char* kSplashFile = "Image/splash.bmp";
constexpr const char* kSplashTitle = "语音流程开发系统";
constexpr int kSplashMs = 1000;

// The splash picture, when the application directory has one, for one second.
void ShowSplash() {
  const QPixmap picture(QString::fromStdString(xvc::ApplicationDirectory()) + QString::fromUtf8(kSplashFile));
  if (picture.isNull()) return;
  QSplashScreen splash(picture);
  splash.setWindowTitle(QString::fromUtf8(kSplashTitle));
  splash.show();
  QEventLoop wait;
  QTimer::singleShot(kSplashMs, &wait, &QEventLoop::quit);
  wait.exec();
  splash.close();
}

}  // namespace

int main(int argc, char** argv) {
  xvc::SingleInstanceLock instance("Larkspur");
  if (!instance.Acquired()) return 0;
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Larkspur"));
  QApplication::setApplicationName(QStringLiteral("Larkspur"));
  QApplication::setWindowIcon(studio_icons::Application());
  RegisterScriptFileType(QString::fromStdString(xvc::ExecutableDirectory()) + QStringLiteral("Larkspur"));
  ShowSplash();

  StudioFrame frame;
  // A shell passes an absolute path; one typed in a terminal is taken from where it was typed.
  const QStringList args = QApplication::arguments().mid(1);
  if (args.isEmpty()) frame.NewDocument();
  else frame.OpenLater(QFileInfo(args.join(QLatin1Char(' '))).absoluteFilePath());
  frame.resize(1000, 720);
  if (QScreen* screen = QApplication::primaryScreen())
    frame.move(screen->availableGeometry().center() - frame.rect().center());
  frame.show();
  return app.exec();
}
