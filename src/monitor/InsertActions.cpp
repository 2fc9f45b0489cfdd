// The insert actions. Both run on the monitor thread, so they only start other
// processes (detached, arguments never read by a shell) and never touch widgets.
#include "monitor/InsertActions.h"

#include "platform/ProcessLauncher.h"
#include "text/Settings.h"

#include <string>

namespace kx {

int RunInsertActions() {
    std::string program;
    if (CompanionProgramName(program))
        (void)ProcessLauncher::StartProgram(program);

    // The accessor has already put "http://" in front where it was missing.
    std::string address;
    if (FirstWebAddress(address))
        (void)ProcessLauncher::OpenUrl(address);
    return 1;
}

} // namespace kx
