#pragma once
// The window's side of HostView. The host's initialisation and scheduling threads and the
// core's extension scan write rows from their own threads; each write is carried to the GUI
// thread and the writer waits until it is done (a blocking queued call), so a row reads back
// what was just written and writes from one thread keep their order. On the GUI thread the
// write is made directly, since a blocking call to one's own thread would never return.
// The GUI thread therefore must never wait for one of those threads while it is writing.
#include <atomic>
#include <string>

#include "host/host_runtime.h"

class ChannelList;
class QWidget;

class QtHostView final : public HostView {
public:
  // `warningParent` owns the warning boxes; both widgets outlive the view.
  QtHostView(ChannelList& list, QWidget& warningParent);

  void InsertRow(int row) override;
  void SetText(int row, int column, const std::string& text) override;
  void SetImage(int row, int column, int image) override;
  std::string GetText(int row, int column) override;
  // Shows the warning on the GUI thread and returns at once, without waiting for the
  // operator to close it.
  void Warn(const std::string& text) override;

  // From now on writes from other threads are dropped and reads give empty text, so the
  // threads can be stopped while the GUI thread is closing. Call on the GUI thread.
  void Close();

private:
  template <typename Work>
  void OnGuiThread(Work&& work);

  ChannelList& m_list;
  QWidget& m_warningParent;
  std::atomic<bool> m_closed{false};
};
