#pragma once
// The strip along the editor's left edge: grey, with a red circle on every line that carries a
// breakpoint and a green bar on the line the debugged channel last reported. A click in it
// asks the editor to toggle the breakpoint of the line at that height.
#include <QColor>
#include <QWidget>

class CLarkspurView;

class BreakpointMargin final : public QWidget {
  Q_OBJECT

public:
  static constexpr int kWidth = 20;
  // Colours of 运行测试's marks, for whoever checks them.
  static QColor CoveredColour();
  static QColor UncoveredColour();

  explicit BreakpointMargin(CLarkspurView* editor);
  QSize sizeHint() const override { return {kWidth, 0}; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  CLarkspurView* m_editor;
};
