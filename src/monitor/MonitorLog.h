// The logging category of the device monitor (kx.monitor): token events (debug) and
// tokens that cannot be connected or read. Warnings are on by default; QT_LOGGING_RULES
// turns on the rest (see the README).
#pragma once

#include <QLoggingCategory>

namespace kx {
Q_DECLARE_LOGGING_CATEGORY(lcMonitor)
}
