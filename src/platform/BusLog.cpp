// The kx.bus logging category.
#include "platform/BusLog.h"

namespace kx {
Q_LOGGING_CATEGORY(lcBus, "kx.bus", QtWarningMsg)
}
