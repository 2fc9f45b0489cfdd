// The logging category of the user interface: warnings on by default.
#include "controls/UiLog.h"

Q_LOGGING_CATEGORY(lcUi, "kx.ui", QtWarningMsg)
