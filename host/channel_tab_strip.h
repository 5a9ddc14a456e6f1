#pragma once
// The tab strip below the channel list: "中继通道状态" and "座习通道状态". Choosing a tab
// changes nothing in the list. A right-click offers to insert, delete and rename tabs; the
// strip is not editable, so renaming is always refused with the strip's own explanation.
#include "widgets/editable_tab_strip.h"

class ChannelTabStrip final : public EditableTabStrip {
  Q_OBJECT

public:
  explicit ChannelTabStrip(QWidget* parent = nullptr);

protected:
  void Warn(const QString& text) override;
};
