#pragma once
// The ".xvc" file type, registered the freedesktop way for the user who runs the studio: the
// MIME type (text/x-xvc-script, glob *.xvc) and a desktop entry that opens such files with
// this studio, written into $XDG_DATA_HOME (~/.local/share). Files already holding the same
// text are left alone; the desktop's caches are refreshed only when something changed.
#include <QString>

// `studioProgram` is the studio's full path, which the desktop entry runs with the file.
// False when a file could not be written.
bool RegisterScriptFileType(const QString& studioProgram);

// The desktop entry's text for `studioProgram`, quoted as desktop entries quote a program path.
QString DesktopEntryFor(const QString& studioProgram);
