// The application object of the GUI tests: one QApplication per test program on
// the offscreen platform unless the caller chose another.
#pragma once

class QApplication;

namespace kxtest {

// Where the broadcasts of the code under test may go.
enum class Broadcasts {
    SessionBus,  // whatever session bus the environment names
    ThisProcess, // no session bus: broadcasts stay inside this process
};

// Made on the first call, named `programName`; later calls return it and apply the
// environment settings again. Never destroyed: the test input devices QTest makes
// die with the process, not in a static destructor after Qt's own teardown.
QApplication& guiApplication(const char* programName, Broadcasts broadcasts);

} // namespace kxtest
