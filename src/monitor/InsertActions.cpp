// The insert actions. Both run on the monitor thread, so they only start other
// processes (detached, arguments never read by a shell) and never touch widgets.
// A start that fails changes nothing for the user, so it is only logged.
#include "monitor/InsertActions.h"

#include "monitor/MonitorLog.h"
#include "platform/ProcessLauncher.h"
#include "text/Settings.h"

#include <string>

namespace kx {

int RunInsertActions() {
    std::string program;
    if (CompanionProgramName(program)) {
        if (program.empty())
            qCWarning(lcMonitor) << "companion program is switched on but none is named";
        else if (!ProcessLauncher::StartProgram(program))
            qCWarning(lcMonitor) << "companion program" << program.c_str() << "did not start";
    }

    // The accessor has already put "http://" in front where it was missing.
    std::string address;
    if (FirstWebAddress(address) && !ProcessLauncher::OpenUrl(address))
        qCWarning(lcMonitor) << "web page" << address.c_str() << "could not be opened";
    return 1;
}

} // namespace kx
