// The logging category of the tray icon and its shell (kx.tray): the balloons shown and
// a missing tray host (info). Warnings are on by default; QT_LOGGING_RULES turns on the
// rest (see the README).
#pragma once

#include <QLoggingCategory>

namespace kx {
Q_DECLARE_LOGGING_CATEGORY(lcTray)
}
