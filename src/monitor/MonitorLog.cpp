// The kx.monitor logging category.
#include "monitor/MonitorLog.h"

namespace kx {
Q_LOGGING_CATEGORY(lcMonitor, "kx.monitor", QtWarningMsg)
}
