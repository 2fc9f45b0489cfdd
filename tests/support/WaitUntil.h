// Waiting for a condition while the Qt event loop of the test thread runs.
#pragma once

#include <functional>

namespace kxtest {

// Runs the event loop until `done` holds or `timeoutMs` passes (a hang guard, not
// a measure); returns `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

} // namespace kxtest
