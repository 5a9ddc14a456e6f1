/*
 * Draws the host's icons with QPainter calls. Each drawing function hands a lambda to Painted,
 * which prepares a transparent pixmap, runs the lambda on it and wraps the result; ChannelTab goes
 * through ResourceTree instead. Coordinates in a lambda are pixels of that pixmap, and later
 * shapes cover earlier ones, so the order of the calls matters. An icon is painted anew on each
 * call and nothing is kept in between. QPixmap needs the GUI application object, so no icon can be
 * made before that exists.
 */
#include "host/painted_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "host/channel_columns.h"

namespace painted_icons {
namespace {

// Paints on a transparent pixmap of the given size with antialiasing on.
template <typename Paint>
QIcon Painted(int width, int height, Paint&& paint) {
  QPixmap pixmap(width, height);
  // A new pixmap's pixels are undefined, so without this fill the unpainted parts would show
  // whatever was in memory.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  paint(painter);
  // Painting ends before the icon takes the pixmap, so it is not copied while a painter is still
  // active on it.
  painter.end();
  return QIcon(pixmap);
}

// A telephone handset from (x, y), `width` across: two round ends joined by a bar.
void Handset(QPainter& p, qreal x, qreal y, qreal width, const QColor& color) {
  // The ends reach one pixel past the bar on both sides: x = 1.5 and width 11 cover 0.5 to 13.5 of
  // a channel icon's 14 pixels.
  QPainterPath path;
  path.addRoundedRect(QRectF(x, y, width, 3), 1.5, 1.5);
  path.addEllipse(QRectF(x - 1, y + 1, 4, 4));
  path.addEllipse(QRectF(x + width - 3, y + 1, 4, 4));
  p.fillPath(path.simplified(), color);
}

// Draws a white sheet with text lines. It leaves its own pen and brush on the painter, so a caller
// that draws on afterwards sets both again.
void Page(QPainter& p, const QRectF& rect, const QColor& lines) {
  p.setPen(QPen(QColor(90, 90, 90), 1));
  p.setBrush(Qt::white);
  p.drawRect(rect);
  p.setPen(QPen(lines, 1));
  // The first line lies 3 below the top and the last more than 1 above the bottom: a sheet from
  // 1.5 to 11.5 gets lines at 4.5, 7 and 9.5.
  for (qreal y = rect.top() + 3; y < rect.bottom() - 1; y += 2.5)
    p.drawLine(QPointF(rect.left() + 2, y), QPointF(rect.right() - 2, y));
}

}  // namespace

QIcon Channel(int image) {
  // Any value other than kImageConnected gives the grey set at rest.
  const bool connected = image == kImageConnected;
  return Painted(14, 16, [connected](QPainter& p) {
    // The set's body, with its handset resting on it or lifted above it.
    p.setPen(Qt::NoPen);
    p.setBrush(connected ? QColor(40, 150, 60) : QColor(130, 130, 130));
    p.drawRoundedRect(QRectF(1.5, 8.5, 11, 6.5), 2, 2);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(5, 10, 4, 4));
    if (connected) {
      p.save();
      // The origin moves to the handset's middle first, so the rotation tilts it in place; a
      // negative angle turns counter-clockwise and raises the right end.
      p.translate(7, 4);
      p.rotate(-20);
      Handset(p, -5.5, -2, 11, QColor(40, 150, 60));
      p.restore();
    } else {
      Handset(p, 1.5, 5, 11, QColor(130, 130, 130));
    }
  });
}

QIcon ResourceTree(int image) {
  switch (image) {
    case 0:  // the core service: a server box with two drive slots
      return Painted(16, 16, [](QPainter& p) {
        p.setPen(QPen(QColor(30, 60, 120), 1));
        p.setBrush(QColor(70, 120, 200));
        // Edges at half pixels let a one-pixel pen fill whole pixels instead of blurring over two.
        p.drawRoundedRect(QRectF(3.5, 1.5, 9, 13), 1.5, 1.5);
        p.setPen(QPen(Qt::white, 1));
        p.drawLine(QPointF(5.5, 4.5), QPointF(10.5, 4.5));
        p.drawLine(QPointF(5.5, 7.5), QPointF(10.5, 7.5));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 230, 120));
        p.drawEllipse(QRectF(9, 11, 2, 2));
      });
    case 1:  // voice resources: a speaker sending sound waves
      return Painted(16, 16, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 140, 70));
        QPolygonF speaker;
        speaker << QPointF(1.5, 6) << QPointF(4.5, 6) << QPointF(8, 2.5) << QPointF(8, 13.5)
                << QPointF(4.5, 10) << QPointF(1.5, 10);
        p.drawPolygon(speaker);
        p.setPen(QPen(QColor(40, 140, 70), 1.4));
        p.setBrush(Qt::NoBrush);
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock: start
        // -60 and span 120 run to +60, so the wave bulges to the right.
        p.drawArc(QRectF(6, 4.5, 5, 7), -60 * 16, 120 * 16);
        p.drawArc(QRectF(6, 2, 9, 12), -60 * 16, 120 * 16);
      });
    case 2:  // fax: a page coming out of a machine
      return Painted(16, 16, [](QPainter& p) {
        // The page comes first so that the machine, starting at 7.5, hides its lower edge at 8.5.
        Page(p, QRectF(4.5, 0.5, 7, 8), QColor(150, 150, 150));
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.setBrush(QColor(200, 200, 200));
        p.drawRoundedRect(QRectF(1.5, 7.5, 13, 7), 1.5, 1.5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(60, 60, 60));
        p.drawRect(QRectF(4, 9.5, 8, 1.5));
      });
    // Image 3 and any unknown number end here, so an icon is returned for every value.
    default:  // agent cards: a person wearing a headset
      return Painted(16, 16, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(230, 140, 40));
        p.drawEllipse(QRectF(4.5, 1.5, 7, 7));
        p.drawRoundedRect(QRectF(2.5, 9.5, 11, 6), 3, 3);
        p.setPen(QPen(QColor(60, 60, 60), 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(3.5, 0.5, 9, 9), 0, 180 * 16);
        // Starts at (12.5, 5), where the headband's half circle ends on the right.
        p.drawLine(QPointF(12.5, 5), QPointF(10, 8));
      });
  }
}

// Tab image 0 borrows the tree's voice picture, any other value the agent picture.
QIcon ChannelTab(int image) { return ResourceTree(image == 0 ? 1 : 3); }

QIcon Cut() {
  return Painted(16, 16, [](QPainter& p) {
    p.setPen(QPen(QColor(60, 60, 60), 1.3));
    p.drawLine(QPointF(5, 1.5), QPointF(10.5, 10));
    p.drawLine(QPointF(11, 1.5), QPointF(5.5, 10));
    p.setPen(QPen(QColor(180, 40, 40), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2, 10, 4.5, 4.5));
    p.drawEllipse(QRectF(9.5, 10, 4.5, 4.5));
  });
}

QIcon Copy() {
  return Painted(16, 16, [](QPainter& p) {
    Page(p, QRectF(1.5, 1.5, 8, 10), QColor(120, 140, 200));
    // Drawn second, so it covers the first sheet where they overlap, from 6.5 to 9.5 across.
    Page(p, QRectF(6.5, 4.5, 8, 10), QColor(120, 140, 200));
  });
}

QIcon Paste() {
  return Painted(16, 16, [](QPainter& p) {
    p.setPen(QPen(QColor(110, 70, 30), 1));
    p.setBrush(QColor(200, 150, 80));
    p.drawRoundedRect(QRectF(1.5, 2.5, 10, 12), 1, 1);
    p.setBrush(QColor(150, 150, 150));
    p.drawRect(QRectF(4.5, 1.5, 4, 2.5));
    Page(p, QRectF(6.5, 6.5, 8, 9), QColor(120, 140, 200));
  });
}

QIcon Print() {
  return Painted(16, 16, [](QPainter& p) {
    Page(p, QRectF(4.5, 0.5, 7, 6), QColor(150, 150, 150));
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(190, 190, 190));
    p.drawRoundedRect(QRectF(1.5, 6.5, 13, 6), 1.5, 1.5);
    // Painted after the body, whose lower edge is at 12.5, so the sheet seems to come out of its
    // front.
    Page(p, QRectF(4.5, 10.5, 7, 5), QColor(150, 150, 150));
  });
}

QIcon About() {
  return Painted(16, 16, [](QPainter& p) {
    p.setPen(QPen(QColor(30, 60, 120), 1));
    p.setBrush(QColor(70, 120, 200));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(7, 3.5, 2, 2));
    p.drawRect(QRectF(7, 6.5, 2, 6));
  });
}

QIcon Application() {
  return Painted(32, 32, [](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 90, 170));
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
    p.save();
    p.translate(16, 11);
    p.rotate(-15);
    Handset(p, -11, -3, 22, Qt::white);
    p.restore();
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(7, 17, 18, 10), 3, 3);
    p.setBrush(QColor(40, 90, 170));
    // The dots start at 10, 15 and 20 across, within the body that runs from 7 to 25.
    for (int i = 0; i < 3; ++i) p.drawEllipse(QRectF(10 + i * 5, 20.5, 3, 3));
  });
}

}  // namespace painted_icons
