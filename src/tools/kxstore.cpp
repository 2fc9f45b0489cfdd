// kxstore: looks into the personal certificate store the manager writes, for
// users, scripts and tests (list entries, export one certificate, show the path).
#include "cert/CertParser.h"
#include "platform/CertStore.h"
#include "platform/CertStoreRepair.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The text goes to standard error through usage(), which every malformed command line reaches,
// including an export key that is neither an ID nor a SHA1.
const char kUsage[] = "usage:\n"
                      "  kxstore list\n"
                      "  kxstore export ID|SHA1 FILE [--pem]\n"
                      "  kxstore path\n"
                      "  kxstore check\n"
                      "  kxstore repair     (keeps every readable entry; stop the manager first)\n"
                      "The store is $KX_CERTSTORE, else $XDG_DATA_HOME/kxmanager/MY.sqlite.\n";

// Exit status 2 marks a bad command line and is kept apart from 1, which every store or file
// failure returns.
int usage() {
    std::cerr << kUsage;
    return 2;
}

// Prints one line: what failed, the status in words, and the store's own last error in parentheses
// when it has one. It always yields exit status 1, so callers can return it directly.
int fail(const std::string& what, kx::CertStore& store, kx::CertStore::Status status) {
    std::cerr << "kxstore: " << what << ": " << kx::CertStoreStatusText(status);
    if (!store.LastError().empty())
        std::cerr << " (" << store.LastError() << ")";
    std::cerr << "\n";
    return 1;
}

// Tabs and line breaks inside names would break the one-line-per-entry format.
std::string field(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    // An empty value prints as "-", so no field column is ever blank; "a\tb" comes out as "a b".
    return text.empty() ? "-" : text;
}

// Prints one tab-separated line per entry: id, SHA1, subject, container, provider, provider type,
// key spec and URI. A failed enumeration stops with status 1; trouble with a single entry only
// degrades that entry's line.
int list(kx::CertStore& store) {
    std::vector<int64_t> ids;
    kx::CertStore::Status status = store.Enumerate(ids);
    if (status != kx::CertStore::Ok)
        return fail("cannot list " + store.Path(), store, status);
    for (int64_t id : ids) {
        kx::StoreEntry entry;
        if (store.Get(id, entry) != kx::CertStore::Ok)
            continue; // deleted by another program meanwhile
        // A certificate that does not decode keeps "?" as its subject.
        std::string subject = "?";
        if (X509* cert =
                kx::DecodeCertificate(entry.der.data(), static_cast<uint32_t>(entry.der.size()))) {
            subject = kx::SimpleDisplayName(cert, false);
            X509_free(cert);
        }
        // The four key columns stay "-" when the entry has no key provider info (NotFound), and
        // turn "?" on any other failure to read it.
        std::string container = "-", provider = "-", type = "-", keySpec = "-";
        kx::KeyProvInfo info;
        status = store.GetKeyProvInfo(id, info);
        if (status == kx::CertStore::Ok) {
            container = field(info.containerName);
            provider = field(info.providerName);
            type = std::to_string(info.providerType);
            keySpec = std::to_string(info.keySpec);
        } else if (status != kx::CertStore::NotFound) {
            container = provider = type = keySpec = "?";
        }
        std::cout << id << '\t' << entry.sha1Hex << '\t' << field(subject) << '\t' << container
                  << '\t' << provider << '\t' << type << '\t' << keySpec << '\t' << field(entry.uri)
                  << '\n';
    }
    return 0;
}

// A SHA1 is exactly 40 hex digits in either case. A 40-digit all-decimal key also passes, and
// because this test runs first it is looked up as a SHA1, never as an ID.
bool isSha1(const std::string& text) {
    if (text.size() != 40)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool isId(const std::string& text) {
    // At most 18 digits keeps std::stoll inside int64_t: the largest accepted value,
    // 999999999999999999, is below 9223372036854775807.
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Finds the entry by SHA1, which scans every entry, or by ID, then writes its DER bytes to file,
// or their PEM form with --pem. Returns 2 for a key of neither form and 1 for any failure after
// that.
int exportEntry(kx::CertStore& store, const std::string& key, const std::string& file, bool pem) {
    int64_t id = 0;
    if (isSha1(key)) {
        // The argument is uppercased before it is compared with sha1Hex, so lower-case hex digits
        // are accepted.
        std::string wanted = key;
        for (char& c : wanted)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::vector<int64_t> ids;
        kx::CertStore::Status status = store.Enumerate(ids);
        if (status != kx::CertStore::Ok)
            return fail("cannot read " + store.Path(), store, status);
        for (int64_t candidate : ids) {
            kx::StoreEntry entry;
            if (store.Get(candidate, entry) == kx::CertStore::Ok && entry.sha1Hex == wanted) {
                id = candidate;
                break;
            }
        }
    } else if (isId(key)) {
        id = std::stoll(key);
    } else {
        return usage();
    }
    kx::StoreEntry entry;
    // id stays 0 when no SHA1 matched, and the key "0" also gives 0; both report NotFound without
    // asking the store.
    kx::CertStore::Status status = id ? store.Get(id, entry) : kx::CertStore::NotFound;
    if (status != kx::CertStore::Ok)
        return fail("no entry " + key, store, status);

    // DER is the default output; the PEM branch replaces these bytes.
    std::string bytes(entry.der.begin(), entry.der.end());
    if (pem) {
        X509* cert =
            kx::DecodeCertificate(entry.der.data(), static_cast<uint32_t>(entry.der.size()));
        if (!cert) {
            std::cerr << "kxstore: entry " << key << " does not hold a readable certificate\n";
            return 1;
        }
        // The PEM text is built in a memory BIO and copied out before BIO_free, because data
        // points into the BIO's own buffer.
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, cert);
        X509_free(cert);
        char* data = nullptr;
        long length = BIO_get_mem_data(out, &data);
        bytes.assign(data, static_cast<size_t>(length));
        BIO_free(out);
    }
    // trunc makes the output replace any existing file completely.
    std::ofstream outFile(file, std::ios::binary | std::ios::trunc);
    outFile.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    outFile.close();
    // The check comes after close so that an error while flushing the last bytes is caught too;
    // errno supplies the system's reason.
    if (!outFile) {
        std::cerr << "kxstore: cannot write " << file << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}

// check: 0 when the store reads whole, 1 with the findings when it is damaged.
// repair: copies what can be read into a fresh file that replaces the old one.
int checkOrRepair(bool repair) {
    const std::string path = kx::CertStore::DefaultPath();
    std::error_code ec;
    // A missing store is not damage: check and repair both report it and succeed without creating
    // it.
    if (!std::filesystem::exists(path, ec)) {
        std::cout << path << ": no store yet\n";
        return 0;
    }
    std::string findings;
    // Check runs in both modes; repair acts only when Check reports a problem.
    kx::CertStore::Status status = kx::CertStoreRepair::Check(path, findings);
    // check exits 1 on any damage and points to repair, appending the findings when there are any.
    if (!repair) {
        if (status == kx::CertStore::Ok) {
            std::cout << path << ": ok\n";
            return 0;
        }
        std::cerr << "kxstore: " << path << ": " << kx::CertStoreStatusText(status)
                  << (findings.empty() ? "" : " (" + findings + ")")
                  << "; 'kxstore repair' keeps every entry that can still be read\n";
        return 1;
    }
    if (status == kx::CertStore::Ok) {
        std::cout << path << ": ok, nothing to repair\n";
        return 0;
    }
    // Repair fills in how many entries it copied and how many it had to drop; a failed repair
    // gives status 1 and its error text.
    int kept = 0;
    int lost = 0;
    std::string error;
    status = kx::CertStoreRepair::Repair(path, kept, lost, error);
    if (status != kx::CertStore::Ok) {
        std::cerr << "kxstore: cannot repair " << path << ": " << kx::CertStoreStatusText(status)
                  << (error.empty() ? "" : " (" + error + ")") << "\n";
        return 1;
    }
    std::cout << path << ": repaired, " << kept << " entries kept, " << lost
              << " unreadable entries dropped\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // argv[0] is left out, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string& command = args[0];
    // path prints the default location without touching the file, even when the store does not
    // exist.
    if (command == "path" && args.size() == 1) {
        std::cout << kx::CertStore::DefaultPath() << "\n";
        return 0;
    }
    // Each command accepts only its exact argument count; extra arguments fall through to usage.
    if ((command == "check" || command == "repair") && args.size() == 1)
        return checkOrRepair(command == "repair");
    const bool isList = command == "list" && args.size() == 1;
    // export takes ID|SHA1 and FILE, plus an optional fourth argument that must be exactly --pem.
    const bool isExport =
        command == "export" && (args.size() == 3 || (args.size() == 4 && args[3] == "--pem"));
    if (!isList && !isExport)
        return usage();

    // Looking must not create an empty store (and its folder) as a side effect.
    std::error_code ec;
    if (!std::filesystem::exists(kx::CertStore::DefaultPath(), ec)) {
        // An absent store lists as empty with status 0, while an export has nothing to find and
        // fails.
        if (isList)
            return 0;
        std::cerr << "kxstore: no entry " << args[1] << ": the store "
                  << kx::CertStore::DefaultPath() << " does not exist\n";
        return 1;
    }
    kx::CertStore store;
    kx::CertStore::Status status = store.Open();
    if (status != kx::CertStore::Ok)
        return fail("cannot open " + kx::CertStore::DefaultPath(), store, status);
    // args.size() == 4 only when --pem was given, as checked above.
    return isList ? list(store) : exportEntry(store, args[1], args[2], args.size() == 4);
}
