// The icons of the desktop application: names from the freedesktop icon theme, each with a
// drawn stand-in, so the window reads the same on a machine without an icon theme.
#pragma once

#include <QIcon>
#include <QString>

namespace lumivex {

enum class UiIcon {
    application,  // the program's own icon: a strip of film
    film,         // the preview placeholder before the first overview
    scannerRow,   // a scanner in the "Devices" list
    noScanner,    // the "No Scanner" placeholder
    warning,      // "Scanner Not Supported"
    saved,        // the check mark of a saved scan
    folder,       // a folder without a path of its own
};

// The freedesktop icon name looked up for the icon.
QString iconThemeName(UiIcon icon);

// The theme's icon, or the drawn stand-in when the theme has none.
QIcon uiIcon(UiIcon icon);

// The drawn stand-in alone (what a machine without an icon theme shows).
QIcon fallbackIcon(UiIcon icon);

}  // namespace lumivex
