// The application object of the GUI tests.
#include "gui/GuiTestSupport.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace kxtest {

QApplication& guiApplication(const char* programName, Broadcasts broadcasts) {
    static int argc = 1;
    static std::string name;
    static char* argv[] = {nullptr, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (broadcasts == Broadcasts::ThisProcess)
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Qt makes /tmp/runtime-<user> when there is no runtime folder, and leaves it:
    // the tests get one of their own, removed when the process ends.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        static QTemporaryDir runtime;
        if (runtime.isValid()) {
            QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner);
            qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        }
    }
    static QApplication* instance = [programName] {
        name = programName;
        argv[0] = name.data();
        return new QApplication(argc, argv);
    }();
    return *instance;
}

} // namespace kxtest
