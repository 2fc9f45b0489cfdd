// The logging category of the personal certificate store (kx.store): a registration,
// withdrawal or schema check the store refused, with the store's path and SQLite's
// message. Warnings are on by default; QT_LOGGING_RULES turns on the rest (see the
// README).
#pragma once

#include <QLoggingCategory>

namespace kx {
Q_DECLARE_LOGGING_CATEGORY(lcStore)
}
