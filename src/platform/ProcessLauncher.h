// Starting other programs: a program found on PATH, started detached, and a web
// address opened in the desktop's default browser. Usable from any thread (no
// widgets involved): the browser is reached through xdg-open, which the desktop
// environments provide and which is what QDesktopServices ends up calling too.
#pragma once

#include <string>
#include <vector>

namespace kx {

class ProcessLauncher {
public:
    // Starts `program` (a name looked up on PATH, or a path) with `arguments`,
    // detached from this process. False when it could not be started.
    static bool StartProgram(const std::string& program,
                             const std::vector<std::string>& arguments = {});

    // Opens `url` with the default browser (xdg-open from PATH). Empty addresses
    // and ones beginning with '-' (which the opener would read as an option) are
    // refused.
    static bool OpenUrl(const std::string& url);
};

} // namespace kx
