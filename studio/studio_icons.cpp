/*
 * Paints each icon afresh on a transparent pixmap when asked and keeps nothing between calls;
 * TreeImage picks a private painter by index, while Application draws its own larger picture.
 */
#include "studio/studio_icons.h"

#include <QPainter>
#include <QPixmap>

namespace studio_icons {

namespace {

QPixmap Canvas(int size) {
  QPixmap pixmap(size, size);
  // A new pixmap's pixels are undefined, so without this fill the area around the shape could show
  // garbage.
  pixmap.fill(Qt::transparent);
  return pixmap;
}

QIcon Page(bool open) {
  QPixmap pixmap = Canvas(16);
  QPainter painter(&pixmap);
  painter.setPen(QColor(60, 60, 60));
  painter.setBrush(open ? QColor(255, 240, 160) : QColor(255, 255, 255));
  painter.drawRect(3, 1, 10, 13);
  painter.setPen(QColor(0, 0, 200));
  // Three lines, at y = 4, 7 and 10; the next step, 13, ends the loop.
  for (int y = 4; y <= 11; y += 3) painter.drawLine(5, y, 11, y);
  return QIcon(pixmap);
}

QIcon Function() {
  QPixmap pixmap = Canvas(16);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(120, 0, 120));
  painter.setBrush(QColor(200, 120, 220));
  painter.drawPolygon(QPolygon({{8, 1}, {15, 8}, {8, 15}, {1, 8}}));
  return QIcon(pixmap);
}

QIcon Variable() {
  QPixmap pixmap = Canvas(16);
  QPainter painter(&pixmap);
  painter.setPen(QColor(0, 100, 160));
  painter.setBrush(QColor(80, 170, 230));
  painter.drawRect(3, 4, 10, 8);
  return QIcon(pixmap);
}

}  // namespace

QIcon Application() {
  QPixmap pixmap = Canvas(32);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(60, 20, 120), 2));
  painter.setBrush(QColor(150, 110, 220));
  painter.drawEllipse(3, 3, 26, 26);
  painter.setPen(QPen(Qt::white, 3));
  painter.drawLine(12, 9, 12, 23);
  // Starts where the upright stroke ends, at (12, 23), so the two form an L.
  painter.drawLine(12, 23, 21, 23);
  return QIcon(pixmap);
}

QIcon TreeImage(int index) {
  switch (index) {
    case 0: return Page(false);
    case 1: return Page(true);
    case 2: return Function();
    // Any index outside 0 to 2, even a negative one, gets this picture rather than an empty icon.
    default: return Variable();
  }
}

}  // namespace studio_icons
