// The manager's entry point: the application object does everything; the process
// ends when its start-up returns, with the ordinary exit code.
#include "app/CKxManagerApp.h"
#include "controls/MessageBoxes.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    kx::InstallMessageHandlers();
    kx::CKxManagerApp app;
    app.InitInstance();
    return 0;
}
