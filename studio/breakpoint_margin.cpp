/*
 * Draws its marks straight from the editor's breakpoints, coverage map and run line at each paint.
 * The widget keeps no copy of them, so a change shows only once the strip is repainted. A left
 * click passes just its height on, and the editor finds the line.
 */
#include "studio/breakpoint_margin.h"

#include <QMouseEvent>
#include <QPainter>

#include "studio/script_view.h"

namespace {

const QColor kStripColour(220, 220, 220);
const QColor kBreakpointColour(200, 0, 0);
const QColor kRunLineColour(0, 200, 0);
// 运行测试's marks: a bar along the left edge of each line that can run.
const QColor kCoveredColour(0, 160, 60);
const QColor kUncoveredColour(230, 80, 0);
constexpr int kCoverageBarWidth = 3;

}  // namespace

QColor BreakpointMargin::CoveredColour() { return kCoveredColour; }
QColor BreakpointMargin::UncoveredColour() { return kUncoveredColour; }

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
  const QMap<int, bool>& coverage = m_editor->Coverage();
  const int lineHeight = m_editor->fontMetrics().height();
  for (const auto& [line, top] : m_editor->VisibleLineTops()) {
    // A line absent from the map gets no bar, which differs from false, drawn in the uncovered
    // colour. The bar fills x 0 to 2; the other marks start at 3.
    const auto mark = coverage.constFind(line);
    if (mark != coverage.constEnd())
      painter.fillRect(QRect(0, top, kCoverageBarWidth, lineHeight), *mark ? kCoveredColour : kUncoveredColour);
    if (breakpoints.contains(line)) {
      painter.setPen(QPen(Qt::black, 1));
      painter.setBrush(kBreakpointColour);
      painter.drawEllipse(QRect(3, top + 1, 14, 14));
    }
    // Drawn after the circle and lower than it (8 pixels against 14), so a breakpoint on the run
    // line still shows above and below the bar.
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
