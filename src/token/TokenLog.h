// The logging category of the token layer (kx.token): the loader and every
// middleware call. Warnings are on by default; QT_LOGGING_RULES turns on the rest.
#pragma once

#include <QLoggingCategory>

namespace kx {
Q_DECLARE_LOGGING_CATEGORY(lcToken)
}
