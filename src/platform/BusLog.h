// The logging category of the message bus between instances and other programs
// (kx.bus): every broadcast that arrives (info) and a missing session bus. Warnings are
// on by default; QT_LOGGING_RULES turns on the rest (see the README).
#pragma once

#include <QLoggingCategory>

namespace kx {
Q_DECLARE_LOGGING_CATEGORY(lcBus)
}
