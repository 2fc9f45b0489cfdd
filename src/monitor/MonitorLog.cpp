// The monitor layer's logging category.
#include "monitor/MonitorLog.h"

namespace kx {
Q_LOGGING_CATEGORY(lcMonitor, "kx.monitor", QtWarningMsg)
}
