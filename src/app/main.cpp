// The manager's entry point. --help, --version, --doctor and usage errors are
// answered on the console without a display or the single-instance lock;
// otherwise the application object does everything, and the process ends when
// its start-up returns, with the ordinary exit code.
#include "app/CKxManagerApp.h"
#include "app/CommandLine.h"
#include "controls/MessageBoxes.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const kx::CommandLine commandLine(arguments);
    commandLine.applyMiddlewareChoice();
    if (commandLine.action() != kx::CommandLine::Action::Run) {
        QCoreApplication console(argc, argv);
        return commandLine.execute();
    }

    QApplication application(argc, argv);
    kx::InstallMessageHandlers();
    kx::CKxManagerApp app;
    app.InitInstance();
    return 0;
}
