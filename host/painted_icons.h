#pragma once
// The host's pictures, painted in code so the program needs no image files beside it:
// the channel rows' two images, the resource tree's four, the tab strip's two, the
// toolbar's buttons and the application's own icon.
#include <QIcon>

namespace painted_icons {

// 14 by 16 pixels: ChannelImage kImageIdle (a handset at rest) or kImageConnected (lifted).
QIcon Channel(int image);
// 16 by 16 pixels: 0 the core service, 1 voice (IVR) resources, 2 fax, 3 agent cards.
QIcon ResourceTree(int image);
// 16 by 16 pixels: 0 trunk channels, 1 agent channels.
QIcon ChannelTab(int image);

QIcon Cut();
QIcon Copy();
QIcon Paste();
QIcon Print();
QIcon About();

QIcon Application();

}  // namespace painted_icons
