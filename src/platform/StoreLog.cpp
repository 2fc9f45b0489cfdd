// The kx.store logging category.
#include "platform/StoreLog.h"

namespace kx {
Q_LOGGING_CATEGORY(lcStore, "kx.store", QtWarningMsg)
}
