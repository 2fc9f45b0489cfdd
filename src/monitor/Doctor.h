// The set-up check behind `kxmanager --doctor`: explains why a token may not
// show. It looks for the middleware where the loader does and loads it, lists
// what it lacks, the readers it reports and its own diagnosis (the optional
// TKX_Diagnose entry), checks that the personal certificate store can be read
// and written, and whether the desktop has a tray host or a notification
// service. Texts come from the string tables in the interface language, in
// English where a table has no entry.
#pragma once

#include "platform/DesktopServices.h"

#include <functional>
#include <string>
#include <vector>

namespace kx {

class TokenLibrary;

class Doctor {
public:
    enum class Level { Ok, Note, Problem };
    struct Finding {
        Level level = Level::Ok;
        std::string text;
        std::vector<std::string> details;
    };

    // `library` is the middleware to check (loaded by the check); the store is
    // the file at `storePath`; `desktop` tells what the desktop offers.
    Doctor(TokenLibrary& library, std::string storePath,
           std::function<DesktopServices()> desktop = DesktopServices::Probe);

    std::vector<Finding> Run();

    // One line per finding, its details indented below it, then the verdict.
    static std::string Format(const std::string& version, const std::vector<Finding>& findings);
    static int ProblemCount(const std::vector<Finding>& findings);

    // The optional diagnosis entry of a middleware.
    static constexpr const char* kDiagnoseEntry = "TKX_Diagnose";

private:
    void checkMiddleware();
    void checkReaders();
    void checkDiagnosis();
    void checkStore();
    void checkDesktop();
    void add(Level level, std::string text, std::vector<std::string> details = {});

    TokenLibrary& m_library;
    std::string m_storePath;
    std::function<DesktopServices()> m_desktop;
    std::vector<Finding> m_findings;
};

} // namespace kx
