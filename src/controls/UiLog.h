// The logging category of the controls, pages and windows ("kx.ui").
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
