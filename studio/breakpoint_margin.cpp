/*
 * Paints its marks from the editor's current breakpoints, run line and visible line tops, and
 * passes left clicks back to it. No copy of that state is kept here, so a change shows only after
 * a repaint.
 */
#include "studio/breakpoint_margin.h"

#include <QMouseEvent>
#include <QPainter>

#include "studio/script_view.h"

namespace {

const QColor kStripColour(220, 220, 220);
const QColor kBreakpointColour(200, 0, 0);
const QColor kRunLineColour(0, 200, 0);

}  // namespace

BreakpointMargin::BreakpointMargin(CLarkspurView* editor) : QWidget(editor), m_editor(editor) {
  setObjectName("breakpointMargin");
  setFixedWidth(kWidth);
}

// Only visible lines are drawn; Qt paints off-screen first and shows the strip in one go.
void BreakpointMargin::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), kStripColour);
  painter.setRenderHint(QPainter::Antialiasing);
  const QList<int>& breakpoints = m_editor->Breakpoints();
  for (const auto& [line, top] : m_editor->VisibleLineTops()) {
    if (breakpoints.contains(line)) {
      painter.setPen(QPen(Qt::black, 1));
      painter.setBrush(kBreakpointColour);
      painter.drawEllipse(QRect(3, top + 1, 14, 14));
    }
    // Tested apart from the breakpoint and drawn later, so a line with both shows the bar across
    // the circle: with top 100, the circle starts at 101 and the bar at 104.
    if (line == m_editor->RunLine()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(kRunLineColour);
      painter.drawRect(QRect(3, top + 4, 14, 8));
    }
  }
}

void BreakpointMargin::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_editor->ToggleBreakAt(int(event->position().y()));
}
