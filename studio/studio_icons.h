#pragma once
// The studio's pictures, painted rather than loaded, so the program needs no image files: the
// application icon and the four 16 by 16 images of the workspace tree.
#include <QIcon>

namespace studio_icons {

QIcon Application();
// 0 script file, 1 script file selected, 2 function, 3 variable.
QIcon TreeImage(int index);

}  // namespace studio_icons
