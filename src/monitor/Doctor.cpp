// The set-up check of `kxmanager --doctor`.
#include "monitor/Doctor.h"

#include "platform/CertStore.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "token/MiddlewareText.h"
#include "token/TkApi.h"
#include "token/TokenLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <sstream>

namespace kx {

namespace {

// Signature that checkDiagnosis looks up by name. length goes in as the buffer size and, after a
// TK_ERR_BUFFER_TOO_SMALL answer, is read back as the size the middleware wants.
extern "C" typedef int (*PFN_TKX_Diagnose)(char* buffer, unsigned int* length);

// Reader names come back as one multi-string in a buffer of this fixed size; checkReaders makes a
// single call and never grows it.
constexpr uint32_t kNameBuffer = 64 * 1024;
// First diagnosis buffer. A larger size the middleware asks for is tried once, and only up to
// kDiagnosisLimit (1 MiB).
constexpr unsigned int kDiagnosisBuffer = 16 * 1024;
constexpr unsigned int kDiagnosisLimit = 1024 * 1024;

// A table text with {1}, {2}... filled in; English when the interface language's
// table has no such entry.
std::string Say(uint32_t id, std::initializer_list<std::string> values = {}) {
    std::string text = LoadText(id);
    if (text.empty())
        text = LoadText(id, LangEnglish);
    int index = 1;
    for (const std::string& value : values) {
        const std::string mark = "{" + std::to_string(index++) + "}";
        // Every occurrence of each mark is filled, and the search resumes after the inserted
        // value; e.g. "{1} of {2}" with {"3", "5"} gives "3 of 5".
        for (size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

std::string Hex(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    return text;
}

// The separator goes only between items: it is skipped while nothing has been joined yet, so {"A",
// "B"} with ", " gives "A, B".
std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string joined;
    for (const std::string& item : items)
        joined += (joined.empty() ? "" : separator) + item;
    return joined;
}

} // namespace

Doctor::Doctor(TokenLibrary& library, std::string storePath,
               std::function<DesktopServices()> desktop)
    : m_library(library), m_storePath(std::move(storePath)), m_desktop(std::move(desktop)) {}

void Doctor::add(Level level, std::string text, std::vector<std::string> details) {
    m_findings.push_back(Finding{level, std::move(text), std::move(details)});
}

// Findings are cleared first, so a second Run starts afresh. Readers and diagnosis are only
// checked when a module was loaded; store and desktop are checked either way.
std::vector<Doctor::Finding> Doctor::Run() {
    m_findings.clear();
    checkMiddleware();
    if (!m_library.LoadedPath().empty()) {
        checkReaders();
        checkDiagnosis();
    }
    checkStore();
    checkDesktop();
    return m_findings;
}

void Doctor::checkMiddleware() {
    const std::vector<std::string> candidates = m_library.Candidates();
    m_library.Load();
    const std::string loaded = m_library.LoadedPath();
    if (loaded.empty()) {
        const std::string error = m_library.LastOpenError();
        std::string found;
        // The first candidate that exists on disk; found.empty() keeps later matches from
        // replacing it. A file that exists but did not load is reported with the loader's error
        // instead of as missing.
        for (const std::string& candidate : candidates)
            if (found.empty() && access(candidate.c_str(), F_OK) == 0)
                found = candidate;
        if (!found.empty()) {
            add(Level::Problem, Say(textid::DoctorMiddlewareNotLoaded, {found, error}));
            return;
        }
        // The headline names the first candidate's file name ("-" when there are none); the
        // details list every candidate path plus the install hint.
        const std::string name =
            candidates.empty() ? std::string("-")
                               : std::filesystem::path(candidates.front()).filename().string();
        std::vector<std::string> details = candidates;
        details.push_back(Say(textid::DoctorMiddlewareInstall));
        add(Level::Problem, Say(textid::DoctorMiddlewareNotFound, {name}), details);
        return;
    }
    add(Level::Ok, Say(textid::DoctorMiddlewareLoaded, {loaded}));

    FunctionTable& table = m_library.Table();
    std::vector<std::string> required;
    // These two are a Problem when absent; the visit below leaves them out so each missing entry
    // is reported once, every other one only as a Note.
    if (!table.TK_ListReaders)
        required.push_back("TK_ListReaders");
    if (!table.TK_ConnectDev)
        required.push_back("TK_ConnectDev");
    if (!required.empty())
        add(Level::Problem, Say(textid::DoctorEntriesRequired, {Join(required, ", ")}));

    std::vector<std::string> missing;
    VisitNamedEntries(table, [&](auto& slot, const char* name) {
        if (!slot && std::strcmp(name, "TK_ListReaders") != 0 &&
            std::strcmp(name, "TK_ConnectDev") != 0)
            missing.push_back(name);
    });
    if (!missing.empty())
        add(Level::Note, Say(textid::DoctorEntriesMissing, {Join(missing, ", ")}));
}

void Doctor::checkReaders() {
    FunctionTable& table = m_library.Table();
    if (!table.TK_ListReaders)
        return;
    std::vector<char> names(kNameBuffer, '\0');
    uint32_t size = kNameBuffer;
    uint32_t count = 0;
    const TK_RV rv = table.TK_ListReaders(names.data(), &size, &count);
    if (rv != TK_OK) {
        add(Level::Problem, Say(textid::DoctorReadersFailed, {Hex(rv)}));
        return;
    }
    const std::vector<std::string> readers = SplitMultiString(names.data(), names.size());
    if (readers.empty()) {
        add(Level::Problem, Say(textid::DoctorNoReader));
        return;
    }
    std::vector<std::string> lines;
    for (const std::string& reader : readers) {
        std::string line = reader;
        uint32_t state = 0;
        // The state is added only when TK_GetDevState exists and succeeds, otherwise the line is
        // just the reader name; TK_STATE_PRESENT picks the present or empty text.
        if (table.TK_GetDevState && table.TK_GetDevState(reader.c_str(), &state) == TK_OK)
            line += " (" +
                    Say((state & TK_STATE_PRESENT) ? textid::DoctorReaderPresent
                                                   : textid::DoctorReaderEmpty) +
                    ")";
        lines.push_back(line);
    }
    add(Level::Ok, Say(textid::DoctorReaders, {std::to_string(readers.size())}), lines);
}

void Doctor::checkDiagnosis() {
    // The diagnosis entry is optional, so a module without it, or no module handle, only gives a
    // Note.
    void* module = m_library.Table().module;
    auto diagnose =
        module ? reinterpret_cast<PFN_TKX_Diagnose>(dlsym(module, kDiagnoseEntry)) : nullptr;
    if (!diagnose) {
        add(Level::Note, Say(textid::DoctorNoDiagnosis));
        return;
    }
    std::vector<char> buffer(kDiagnosisBuffer, '\0');
    unsigned int length = kDiagnosisBuffer;
    // E.g. a middleware needing 40000 bytes answers too-small with length 40000 and is called
    // again with a 40000-byte buffer; a wish above 1 MiB gets no second call and its code is
    // reported as a failure.
    int rv = diagnose(buffer.data(), &length);
    // Once more with the size the middleware asked for, within reason.
    if (static_cast<uint32_t>(rv) == TK_ERR_BUFFER_TOO_SMALL && length > buffer.size() &&
        length <= kDiagnosisLimit) {
        buffer.assign(length, '\0');
        rv = diagnose(buffer.data(), &length);
    }
    if (rv != 0) {
        add(Level::Problem, Say(textid::DoctorDiagnosisFailed, {Hex(static_cast<uint32_t>(rv))}));
        return;
    }
    std::vector<std::string> lines;
    // The text is cut into lines and empty ones dropped; each remaining line becomes a detail of
    // the Ok finding.
    std::istringstream text(BufferText(buffer.data(), buffer.size()));
    for (std::string line; std::getline(text, line);)
        if (!line.empty())
            lines.push_back(line);
    add(Level::Ok, Say(textid::DoctorDiagnosis), lines);
}

void Doctor::checkStore() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(m_storePath);
    if (!fs::exists(path, ec)) {
        // Nothing is created here: the first registration makes the file and its
        // folders, so the nearest folder that exists must let us write.
        fs::path folder = path.parent_path();
        // Climbs to the nearest existing ancestor, ending at the root, whose parent is itself. A
        // bare relative name has an empty parent, taken as ".". E.g. when the store's folder and
        // its parent are both missing, the folder above them is checked.
        while (!folder.empty() && !fs::exists(folder, ec) && folder != folder.parent_path())
            folder = folder.parent_path();
        if (folder.empty())
            folder = ".";
        std::string why;
        // An existing non-folder gets the ENOTDIR text; otherwise write and search permission on
        // the folder are required, and access leaves the reason in errno.
        if (!fs::is_directory(folder, ec))
            why = folder.string() + ": " + std::strerror(ENOTDIR);
        else if (access(folder.c_str(), W_OK | X_OK) != 0)
            why = folder.string() + ": " + std::strerror(errno);
        if (why.empty())
            add(Level::Ok, Say(textid::DoctorStoreNotYet, {m_storePath}));
        else
            add(Level::Problem, Say(textid::DoctorStoreNotCreatable, {m_storePath, why}));
        return;
    }

    CertStore store;
    // The status text, with the store's own last error appended in parentheses when it has one.
    auto failure = [&store](CertStore::Status status) {
        std::string why = CertStoreStatusText(status);
        if (!store.LastError().empty())
            why += " (" + store.LastError() + ")";
        return why;
    };
    CertStore::Status status = store.Open(m_storePath);
    std::vector<int64_t> ids;
    if (status == CertStore::Ok)
        status = store.Enumerate(ids);
    // A read-only store gets its own message; any other failing status from Open or Enumerate is
    // reported as not opened.
    if (status == CertStore::ReadOnly) {
        add(Level::Problem, Say(textid::DoctorStoreReadOnly, {m_storePath, failure(status)}));
        return;
    }
    if (status != CertStore::Ok) {
        add(Level::Problem, Say(textid::DoctorStoreNotOpened, {m_storePath, failure(status)}));
        return;
    }
    // A write transaction that changes nothing: the store takes the write lock
    // only when the file and its folder allow writing.
    status = store.Begin();
    if (status != CertStore::Ok) {
        add(Level::Problem, Say(textid::DoctorStoreReadOnly, {m_storePath, failure(status)}));
        return;
    }
    store.Rollback();
    add(Level::Ok, Say(textid::DoctorStoreReadWrite, {m_storePath}));
}

void Doctor::checkDesktop() {
    const DesktopServices desktop = m_desktop ? m_desktop() : DesktopServices{};
    if (!desktop.sessionBus)
        add(Level::Problem, Say(textid::DoctorNoSessionBus));
    const bool tray = !desktop.trayHost.empty();
    if (tray)
        add(Level::Ok, Say(textid::DoctorTrayHost, {desktop.trayHost}));
    else
        add(Level::Problem, Say(textid::DoctorNoTrayHost));
    // The server name falls back to DesktopServices::kNotificationName when unknown. Missing
    // notifications are only a Note when a tray host exists, and a Problem when there is neither.
    if (desktop.notifications)
        add(Level::Ok, Say(textid::DoctorNotifications,
                           {desktop.notificationServer.empty() ? DesktopServices::kNotificationName
                                                               : desktop.notificationServer}));
    else
        add(tray ? Level::Note : Level::Problem, Say(textid::DoctorNoNotifications));
}

int Doctor::ProblemCount(const std::vector<Finding>& findings) {
    int problems = 0;
    for (const Finding& finding : findings)
        problems += finding.level == Level::Problem ? 1 : 0;
    return problems;
}

std::string Doctor::Format(const std::string& version, const std::vector<Finding>& findings) {
    std::string out = Say(textid::DoctorTitle, {version}) + "\n\n";
    for (const Finding& finding : findings) {
        // All marks are seven characters wide so the texts line up; details are indented nine
        // spaces below them.
        const char* mark = finding.level == Level::Ok     ? "[ ok ] "
                           : finding.level == Level::Note ? "[note] "
                                                          : "[FAIL] ";
        out += mark + finding.text + "\n";
        for (const std::string& detail : finding.details)
            out += "         " + detail + "\n";
    }
    // The verdict counts Problems only; e.g. one Problem and two Notes give the problems text with
    // "1".
    const int problems = ProblemCount(findings);
    out += "\n" +
           (problems == 0 ? Say(textid::DoctorAllWell)
                          : Say(textid::DoctorProblems, {std::to_string(problems)})) +
           "\n";
    return out;
}

} // namespace kx
