// Set-up shared by the token fuzz targets.
#include "TokenRig.h"

#include "cert/CertRecord.h"
#include "cert/ContainerWalk.h"
#include "token/MiddlewareText.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

const char* const kReader = "Virtual Reader 0";

// Errors go into `ec` rather than being thrown, since this runs from an atexit handler.
void removeFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Holds the folder for the atexit handler, which takes no captures and so can only reach a global.
std::string g_cleanup;

} // namespace

const std::string& FuzzFolder() {
    // Runs once per process. The environment is set here, before any caller loads the middleware.
    static const std::string dir = [] {
        // In memory where there is such a folder: every store registration and
        // image write syncs to disk, which would slow the targets a hundredfold.
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/kx-fuzz-XXXXXX";
        // mkdtemp fills in the XXXXXX in place and creates the folder with owner-only access.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::string made = pattern.c_str();
        g_cleanup = made;
        std::atexit([] { removeFolder(g_cleanup); });
        // The store and every per-user folder inside it, never the user's own.
        setenv("KX_CERTSTORE", (made + "/MY.sqlite").c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            setenv(name, made.c_str(), 1);
        return made;
    }();
    return dir;
}

TokenRig& TokenRig::instance() {
    // Never deleted, so no destructor runs at process exit.
    static TokenRig* rig = new TokenRig();
    return *rig;
}

TokenRig::TokenRig()
    : m_library("libtkmw_a.so", kx::TokenLibrary::ExecutableDirectory(), std::string()) {
    // The folder and its environment variables, plus TKSIM_DIR, are all in place before
    // m_library.Load() runs below.
    m_dir = FuzzFolder();
    setenv("TKSIM_DIR", (m_dir + "/readers").c_str(), 1);
    m_image = m_dir + "/token.tok";
    std::filesystem::create_directories(m_dir + "/readers");
    // The slot names the image by its path; the image itself changes per input.
    std::ofstream(m_dir + "/readers/slot.0") << "f0220000\n" << m_image << "\n";
    // Load reports success as 1. Without the library no target can run, so the process stops.
    if (m_library.Load() != 1) {
        std::fprintf(stderr, "fuzz: libtkmw_a.so not found beside the target\n");
        std::abort();
    }
}

std::string TokenRig::makeImage(const char* command, const char* options) {
    std::string path = m_dir + "/template.tok";
    // Removed first so that tksim writes a new file rather than finding an old one.
    std::filesystem::remove(path);
    std::string cmd = kx::TokenLibrary::ExecutableDirectory() + "/tksim " + command + " " + path +
                      " " + options + " >/dev/null 2>&1";
    // A non-zero exit from tksim aborts, because every later input would run against a missing
    // image.
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "fuzz: %s failed\n", cmd.c_str());
        std::abort();
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    return bytes;
}

void TokenRig::putImage(const std::string& bytes) {
    std::error_code ec;
    // A journal left by the previous input is removed, so SQLite cannot roll it back into the new
    // image.
    std::filesystem::remove(m_image + "-journal", ec);
    std::string tmp = m_image + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The finished file replaces the image in one rename, so a reader never sees it half written.
    std::filesystem::rename(tmp, m_image, ec);
}

void TokenRig::walk() {
    kx::FunctionTable& t = m_library.Table();
    // One spare zero byte keeps the list terminated even when the middleware fills all 1024.
    char names[1024 + 1] = {};
    uint32_t size = 1024, count = 0;
    t.TK_ListReaders(names, &size, &count);
    WalkToken(t, kReader);
}

void WalkToken(kx::FunctionTable& t, const char* reader) {
    uint32_t size = 0, count = 0;
    uint32_t state = 0;
    t.TK_GetDevState(reader, &state);
    TK_HANDLE dev = 0;
    if (t.TK_ConnectDev(reader, &dev) != TK_OK)
        return;

    // The first application and its label, as the device list and page read them.
    std::vector<char> apps(1024 + 1, '\0');
    size = 1024;
    if (t.TK_EnumApplication(dev, apps.data(), &size, &count) == TK_OK) {
        // Only the 1024 bytes the middleware could have written are split; the spare byte is left
        // out.
        std::vector<std::string> list = kx::SplitMultiString(apps.data(), 1024);
        TK_HANDLE app = 0;
        if (!list.empty() && t.TK_OpenApplication(dev, list.front().c_str(), &app) == TK_OK) {
            char label[TK_TEXT_BUFFER + 1] = {};
            uint32_t length = 0;
            if (t.TK_ReadLabel(app, label, &length) == TK_OK)
                kx::BufferText(label, TK_TEXT_BUFFER);
            // One byte longer than TK_HWSERIAL_LEN, and zeroed.
            uint8_t serial[TK_HWSERIAL_LEN + 1] = {};
            t.TK_GetHWSerial(app, serial);
            t.TK_CloseApplication(app);
        }
    }
    char serial[TK_TEXT_BUFFER + 1] = {};
    if (t.TK_GetSerial(dev, serial) == TK_OK)
        kx::BufferText(serial, TK_TEXT_BUFFER);
    uint8_t info[TK_DEVINFO_LEN] = {};
    t.TK_GetDevInfo(dev, info);
    uint32_t value = 0;
    t.TK_GetDevType(dev, &value);
    t.TK_GetTotalSize(dev, &value);
    t.TK_GetFreeSize(dev, &value);
    t.TK_GetPinChangeTag(dev, &value);

    std::vector<kx::CertRecord> records;
    kx::LoadDeviceCerts(t, dev, records);
    // This entry is optional in the table, so the URIs are read only where the middleware has it.
    if (t.TKX_GetCertUri != nullptr) {
        for (const kx::CertRecord& record : records) {
            char uri[1024] = {};
            // In: the buffer size; the middleware may change it.
            uint32_t length = sizeof uri;
            t.TKX_GetCertUri(dev, record.containerName.c_str(),
                             static_cast<uint32_t>(record.keyKind), uri, &length);
        }
    }
    t.TK_DisConnectDev(dev);
}
