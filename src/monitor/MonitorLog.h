// The logging category of the monitor layer (kx.monitor): token events (debug),
// tokens that cannot be connected or read, the insert actions and the certificate
// import. Warnings are on by default; QT_LOGGING_RULES turns on the rest (see the
// README).
#pragma once

#include <QLoggingCategory>

namespace kx {
Q_DECLARE_LOGGING_CATEGORY(lcMonitor)
}
