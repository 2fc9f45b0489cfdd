// The application object of the GUI tests.
#include "gui/GuiTestSupport.h"

#include <QApplication>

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
    static QApplication* instance = [programName] {
        name = programName;
        argv[0] = name.data();
        return new QApplication(argc, argv);
    }();
    return *instance;
}

} // namespace kxtest
