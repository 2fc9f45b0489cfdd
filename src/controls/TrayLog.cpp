// The kx.tray logging category.
#include "controls/TrayLog.h"

namespace kx {
Q_LOGGING_CATEGORY(lcTray, "kx.tray", QtWarningMsg)
}
