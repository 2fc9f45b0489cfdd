// The token layer's logging category.
#include "token/TokenLog.h"

namespace kx {
Q_LOGGING_CATEGORY(lcToken, "kx.token", QtWarningMsg)
}
