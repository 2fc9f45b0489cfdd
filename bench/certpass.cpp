// Figures for the certificate pass: one token holding N certificates (N = 1,
// 10, 100, 1000), the time of the insertion pass (reading and registering every
// certificate) into an empty store and again into a store that holds them, and
// of the removal pass (withdrawing them). When SoftHSM2 with pkcs11-tool is
// installed, the same N certificates also go into a SoftHSM2 token and the time
// pkcs11-tool takes to list them (a whole process) is printed beside ours. The
// last lines sum up each N, one figure per line, for scripts:
//
//   certpass n=1000 store=empty middleware=virtual ours_ms=... pkcs11tool_ms=... ratio=...
//   certpass n=1000 store=full middleware=virtual ours_ms=... pkcs11tool_ms=... ratio=...
//   removal n=1000 middleware=virtual ours_ms=...
//
// (middleware=pkcs11 when the pass goes through the PKCS #11 middleware,
// otherwise the file name of the library given.)
//
// usage: bench_certpass [--middleware LIBRARY [--keep-token DIR]] [--sizes N,N,...]
//                       [--rounds R]
//
// By default the pass walks a virtual token through the virtual middleware
// beside the benchmark. --middleware names another token middleware library
// (the PKCS #11 one): the pass then walks the SoftHSM2 token itself, the one
// pkcs11-tool lists (KX_PKCS11_MODULE names SoftHSM2's module to it), so both
// read the same objects; each certificate then gets its private key and its
// public key (visible without login) as well, so that its container reports a
// key pair. Such a run measures one N (1000 by default), as the module reads
// its token once, when it is loaded. Making 1000 certificates with their keys
// takes minutes (each pkcs11-tool run loads every object made before it):
// --keep-token DIR makes the SoftHSM2 token in DIR and leaves it there, and a
// later run of the same N with the same DIR reads it again instead. Prints
// figures only; nothing passes or fails on time.
#include "cert/StoreRegistration.h"
#include "monitor/CertPropagation.h"
#include "monitor/CertificatePass.h"
#include "monitor/DeviceMonitor.h"
#include "platform/CertStore.h"
#include "token/MiddlewareText.h"
#include "token/TokenLibrary.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSoftHsmModules[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                       "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};

int run(const std::vector<std::string>& args) {
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool onPath(const char* tool) {
    return run({"sh", "-c", std::string("command -v ") + tool}) == 0;
}

double millis(const std::function<void()>& body) {
    Clock::time_point start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What an i2d_ call wrote into `der` (nothing when it failed), with OpenSSL's
// buffer given back.
std::vector<uint8_t> takeDer(unsigned char* der, int length) {
    std::vector<uint8_t> bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

// Certificate i: signature certificates at even numbers, exchange at odd ones.
std::vector<uint8_t> makeCert(EVP_PKEY* key, int i) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), i + 1);
    X509_NAME* name = X509_NAME_new();
    const std::string cn = "Bench certificate " + std::to_string(i);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                                              i % 2 ? "keyEncipherment" : "digitalSignature");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    X509_free(cert);
    return takeDer(der, length);
}

// The private key as DER, for pkcs11-tool --write-object.
std::vector<uint8_t> keyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    return takeDer(der, length);
}

// The public key (SubjectPublicKeyInfo) as DER, for pkcs11-tool --write-object.
std::vector<uint8_t> publicKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    return takeDer(der, length);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct Options {
    std::string middleware; // empty: the virtual middleware beside the benchmark
    std::vector<int> sizes; // default 1, 10, 100, 1000 (1000 with --middleware)
    int rounds = 0;         // 0: 7 below 1000 certificates, 5 from 1000 on
    std::string keepToken;  // with --middleware: the SoftHSM2 token's folder, kept
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--middleware") {
            options.middleware = std::filesystem::absolute(value).string();
        } else if (arg == "--keep-token") {
            options.keepToken = std::filesystem::absolute(value).string();
        } else if (arg == "--rounds") {
            options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--sizes") {
            options.sizes.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                if (std::atoi(item.c_str()) > 0)
                    options.sizes.push_back(std::atoi(item.c_str()));
            std::sort(options.sizes.begin(), options.sizes.end());
            if (options.sizes.empty())
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

size_t storeSize() {
    kx::CertStore store;
    std::vector<int64_t> ids;
    if (store.Open() != kx::CertStore::Ok || store.Enumerate(ids) != kx::CertStore::Ok)
        return 0;
    return ids.size();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: bench_certpass [--middleware LIBRARY [--keep-token DIR]] [--sizes N,N,...] "
            "[--rounds R]\n");
        return 2;
    }
    const bool virtualTokens = options.middleware.empty();
    if (options.sizes.empty())
        options.sizes = virtualTokens ? std::vector<int>{1, 10, 100, 1000} : std::vector<int>{1000};
    if (!virtualTokens && options.sizes.size() > 1) {
        // A PKCS #11 module reads the objects of its token once, when it is loaded.
        std::fprintf(stderr, "--middleware measures one size per run: give --sizes N\n");
        return 2;
    }
    if (virtualTokens && !options.keepToken.empty()) {
        std::fprintf(stderr, "--keep-token goes with --middleware\n");
        return 2;
    }
    const std::string middlewareName =
        virtualTokens ? "virtual"
        : std::filesystem::path(options.middleware).filename() == "libtkmw_p11.so"
            ? "pkcs11"
            : std::filesystem::path(options.middleware).filename().string();
    // The number of certificates a kept token holds; 0 when there is none yet.
    const std::string madeFile = options.keepToken + "/certificates";
    int kept = 0;
    if (!options.keepToken.empty()) {
        std::ifstream(madeFile) >> kept;
        if (kept != 0 && kept != options.sizes.back()) {
            std::fprintf(stderr, "%s holds a token of %d certificates, not %d\n",
                         options.keepToken.c_str(), kept, options.sizes.back());
            return 2;
        }
    }
    char pattern[] = "/tmp/kx-bench-certpass-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string store = dir + "/MY.sqlite";
    setenv("TKSIM_DIR", (dir + "/readers").c_str(), 1);
    setenv("KX_CERTSTORE", store.c_str(), 1);
    const std::string bin = kx::TokenLibrary::ExecutableDirectory();
    const std::string tksim = bin + "/tksim";

    std::string module;
    for (const char* candidate : kSoftHsmModules)
        if (module.empty() && std::filesystem::exists(candidate))
            module = candidate;
    const bool pkcs11Tool = !module.empty() && onPath("pkcs11-tool") && onPath("softhsm2-util");
    const bool p11tool = pkcs11Tool && onPath("p11tool");
    if (!virtualTokens && !pkcs11Tool) {
        std::fprintf(stderr, "--middleware needs SoftHSM2 and pkcs11-tool\n");
        return 1;
    }
    const std::string tokenDir = options.keepToken.empty() ? dir : options.keepToken;
    if (pkcs11Tool) {
        std::filesystem::create_directories(tokenDir + "/softhsm");
        std::ofstream(dir + "/softhsm2.conf")
            << "directories.tokendir = " << tokenDir << "/softhsm\nobjectstore.backend = file\n"
            << "log.level = ERROR\n";
        setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        setenv("KX_PKCS11_MODULE", module.c_str(), 1);
        if (kept == 0 && run({"softhsm2-util", "--init-token", "--free", "--label", "bench",
                              "--pin", "1234", "--so-pin", "5678"}) != 0) {
            std::fprintf(stderr, "softhsm2-util --init-token failed; no comparison\n");
            return 1;
        }
    }

    // A 512-byte container list holds 100 names of 5 bytes, so the virtual token
    // spreads its containers over five applications of 100 containers (200
    // certificates).
    const std::string token = dir + "/bench.tok";
    if (virtualTokens && run({tksim, "create", token, "--pin-required", "0", "--app", "A1", "--app",
                              "A2", "--app", "A3", "--app", "A4", "--app", "A5"}) != 0) {
        std::fprintf(stderr, "tksim create failed\n");
        return 1;
    }

    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    const std::string keyFile = dir + "/key.der";
    writeFile(keyFile, keyDer(key));
    const std::string publicKeyFile = dir + "/pubkey.der";
    writeFile(publicKeyFile, publicKeyDer(key));
    int made = kept;
    // Certificates up to n: into the virtual token, and into the SoftHSM2 token
    // (with their private keys when the pass reads that token itself).
    auto makeUpTo = [&](int n) {
        for (; made < n; ++made) {
            const int container = made / 2;
            char containerName[16];
            std::snprintf(containerName, sizeof containerName, "c%03d", container % 100);
            const std::string app = "A" + std::to_string(1 + container / 100);
            const std::string file = dir + "/cert.der";
            writeFile(file, makeCert(key, made));
            if (virtualTokens && run({tksim, "cert", token, app, containerName, "--kind",
                                      made % 2 ? "exchange" : "sign", "--der", file}) != 0) {
                std::fprintf(stderr, "tksim cert failed at %d\n", made);
                return false;
            }
            if (pkcs11Tool) {
                char id[16];
                std::snprintf(id, sizeof id, "%04X", made);
                const std::string label = "Bench certificate " + std::to_string(made);
                run({"pkcs11-tool", "--module", module, "--token-label", "bench", "--login",
                     "--pin", "1234", "--write-object", file, "--type", "cert", "--id", id,
                     "--label", label});
                // The private key is hidden until login; its public key shows the
                // pass (which does not log in) that the container holds a key pair.
                if (!virtualTokens) {
                    run({"pkcs11-tool", "--module", module, "--token-label", "bench", "--login",
                         "--pin", "1234", "--write-object", keyFile, "--type", "privkey", "--id",
                         id, "--label", label});
                    run({"pkcs11-tool", "--module", module, "--token-label", "bench", "--login",
                         "--pin", "1234", "--write-object", publicKeyFile, "--type", "pubkey",
                         "--id", id, "--label", label});
                }
            }
        }
        return true;
    };
    // The PKCS #11 module sees the objects other processes made only when it
    // starts: every certificate goes in before the middleware is loaded.
    if (!virtualTokens && !makeUpTo(options.sizes.back()))
        return 1;
    if (!options.keepToken.empty())
        std::ofstream(madeFile) << made << "\n";

    const std::filesystem::path libraryPath = virtualTokens
                                                  ? std::filesystem::path(bin) / "libtkmw_a.so"
                                                  : std::filesystem::path(options.middleware);
    kx::TokenLibrary library(libraryPath.filename().string(), libraryPath.parent_path().string(),
                             "/nonexistent");
    if (library.Load() != 1) {
        std::fprintf(stderr, "cannot load %s\n", libraryPath.c_str());
        return 1;
    }
    kx::FunctionTable& table = library.Table();
    kx::DeviceMonitor monitor(library, [](QObject*, uint32_t) {});
    // The virtual token goes into the first virtual reader; another middleware
    // names its own reader, the first one holding a token.
    std::string reader = "Virtual Reader 0";
    if (!virtualTokens) {
        char names[4096] = {};
        uint32_t size = sizeof names - 1;
        uint32_t count = 0;
        reader.clear();
        if (table.TK_ListReaders(names, &size, &count) == TK_OK)
            for (const std::string& name : kx::SplitMultiString(names, sizeof names - 1)) {
                uint32_t state = 0;
                if (reader.empty() && table.TK_GetDevState(name.c_str(), &state) == TK_OK &&
                    state == TK_STATE_PRESENT)
                    reader = name;
            }
        if (reader.empty()) {
            std::fprintf(stderr, "%s lists no reader holding a token\n",
                         libraryPath.filename().c_str());
            return 1;
        }
    }

    std::printf("certificate pass through %s (medians, ms)\n", libraryPath.filename().c_str());
    std::printf("%6s %14s %14s %10s", "N", "insert(empty)", "insert(again)", "removal");
    if (pkcs11Tool)
        std::printf(" %12s %8s", "pkcs11-tool", "ratio");
    if (p11tool)
        std::printf(" %10s %8s", "p11tool", "ratio");
    std::printf("\n");

    bool inserted = !virtualTokens;
    std::vector<std::string> summary;
    for (int n : options.sizes) {
        if (!makeUpTo(n))
            return 1;
        if (!inserted) {
            run({tksim, "insert", token, "Virtual Reader 0"});
            inserted = true;
        }

        const int rounds = options.rounds > 0 ? options.rounds : n >= 1000 ? 5 : 7;
        std::vector<double> fresh, again, removal, listTool, listP11;
        for (int r = 0; r < rounds; ++r) {
            std::filesystem::remove(store);
            std::filesystem::remove(store + "-wal");
            std::filesystem::remove(store + "-shm");
            // As at start-up: the store exists before the first insertion.
            kx::OpenRegistrationStore();
            // The insertion pass walks the token the monitor has just connected.
            TK_HANDLE device = 0;
            if (table.TK_ConnectDev(reader.c_str(), &device) != TK_OK) {
                std::fprintf(stderr, "the benchmark token does not connect\n");
                return 1;
            }
            monitor.connection = device;
            fresh.push_back(millis([&] { kx::CertificatePass(table, monitor, true, ""); }));
            again.push_back(millis([&] { kx::CertificatePass(table, monitor, true, ""); }));
            if (storeSize() != static_cast<size_t>(n))
                std::fprintf(stderr, "warning: %zu entries after the pass, expected %d\n",
                             storeSize(), n);
            removal.push_back(millis([&] { kx::CertificatePass(table, monitor, false, ""); }));
            table.TK_DisConnectDev(device);
            monitor.connection = 0;
            if (pkcs11Tool)
                listTool.push_back(millis([&] {
                    run({"pkcs11-tool", "--module", module, "--token-label", "bench",
                         "--list-objects", "--type", "cert"});
                }));
            if (p11tool)
                listP11.push_back(millis([&] {
                    run({"p11tool", "--provider", module, "--list-all-certs",
                         "pkcs11:token=bench"});
                }));
        }
        const double ours = median(again);
        std::printf("%6d %14.2f %14.2f %10.2f", n, median(fresh), ours, median(removal));
        if (pkcs11Tool)
            std::printf(" %12.2f %8.2f", median(listTool), ours / median(listTool));
        if (p11tool)
            std::printf(" %10.2f %8.2f", median(listP11), ours / median(listP11));
        std::printf("\n");
        std::fflush(stdout);

        const std::string tool = pkcs11Tool ? figure(median(listTool)) : "n/a";
        for (auto [name, times] :
             {std::pair<const char*, std::vector<double>*>{"empty", &fresh}, {"full", &again}}) {
            const double ms = median(*times);
            summary.push_back("certpass n=" + std::to_string(n) + " store=" + name +
                              " middleware=" + middlewareName + " ours_ms=" + figure(ms) +
                              " pkcs11tool_ms=" + tool +
                              " ratio=" + (pkcs11Tool ? figure(ms / median(listTool)) : "n/a"));
        }
        summary.push_back("removal n=" + std::to_string(n) + " middleware=" + middlewareName +
                          " ours_ms=" + figure(median(removal)));
    }
    if (pkcs11Tool)
        std::printf("ratio: our pass divided by pkcs11-tool's time to list the same "
                    "certificates of a SoftHSM2 token (process start included)\n");
    for (const std::string& line : summary)
        std::printf("%s\n", line.c_str());
    EVP_PKEY_free(key);
    if (virtualTokens)
        run({tksim, "remove", "Virtual Reader 0"});
    std::filesystem::remove_all(dir);
    return 0;
}
