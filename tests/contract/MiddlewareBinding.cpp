// The entries of a middleware library bound by name, and shared helpers.
#include "contract/MiddlewareBinding.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>

#include <filesystem>

// Reads the /proc/self/exe link, which exists only on Linux. On failure ec is set and the path is
// empty, so the result is "" and callers build paths such as "/libtkmw_a.so" from the root.
std::string executableDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

Middleware loadMiddleware(const std::string& path) {
    Middleware mw;
    // RTLD_NOW resolves the library's undefined symbols at load, so a missing dependency fails
    // here with dlerror's text instead of at a later call. RTLD_LOCAL keeps its symbols from
    // resolving references of libraries loaded afterwards.
    mw.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mw.library == nullptr) {
        // When the library itself cannot be loaded, no entry is bound, and missing holds this
        // single message for the fixture to report.
        mw.missing.push_back(std::string("library ") + path + ": " + dlerror());
        return mw;
    }
// Each use looks up "TK_" plus the name, stores it in the member of that name cast to its PFN_TK_
// type, and records the symbol when it is absent. Binding carries on past a gap, so every missing
// entry is listed, not just the first.
#define BIND(name)                                                                                 \
    mw.name = reinterpret_cast<PFN_TK_##name>(dlsym(mw.library, "TK_" #name));                     \
    if (mw.name == nullptr)                                                                        \
        mw.missing.push_back("TK_" #name);
    BIND(GetDevType)
    BIND(GetHWSerial)
    BIND(EnumApplication)
    BIND(OpenApplication)
    BIND(CloseApplication)
    BIND(Transmit)
    BIND(ReadLabel)
    BIND(WriteLabel)
    BIND(GetSerial)
    BIND(GetTotalSize)
    BIND(GetFreeSize)
    BIND(ListReaders)
    BIND(WaitForDevEvent)
    BIND(GetDevState)
    BIND(ConnectDev)
    BIND(DisConnectDev)
    BIND(EnumContainer)
    BIND(GetContainerParam)
    BIND(DeleteContainer)
    BIND(ReadCert)
    BIND(VerifyUserPin)
    BIND(ChangeUserPin)
    BIND(GetDevInfo)
    BIND(GetPinChangeTag)
    BIND(DeleteCert)
    BIND(WritePfx)
#undef BIND
    return mw;
}

Event waitEvent(Middleware& tk) {
    char name[260] = {};
    uint32_t size = sizeof name;
    // If the middleware never writes the code, the event carries 0xFFFFFFFF.
    uint32_t code = 0xFFFFFFFF;
    // size passes the buffer's 260-byte capacity. The zero-filled buffer gives an empty reader
    // when the middleware writes no name.
    TK_RV rv = tk.WaitForDevEvent(name, &size, &code);
    return {rv, code, name};
}

// Walks zero-terminated names packed one after another, stopping at size or at the first empty
// name. For example "A\0B\0\0" gives {"A", "B"}.
std::vector<std::string> splitMultiString(const char* data, size_t size) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < size) {
        std::string name(data + i);
        i += name.size() + 1;
        if (name.empty())
            break;
        names.push_back(name);
    }
    return names;
}

std::vector<uint8_t> makePkcs12(bool signatureKey, const std::string& password,
                                std::vector<uint8_t>* certificate, size_t padding) {
    // A fresh 2048-bit key is made on every call, so no two files share a key.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    // The fixed serial 7 and the same name as subject and issuer make the certificate self-issued.
    // It is signed with its own key below.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Contract Test"), -1, -1, 0);
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The certificate is valid from now for 86400 s × 365, one year.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_set_pubkey(cert, key);
    // The key's use both ways a middleware may read it: the certificate's key
    // usage and the key's own attribute in the file.
    X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage,
                                                signatureKey ? "critical,digitalSignature"
                                                             : "critical,keyEncipherment");
    X509_add_ext(cert, usage, -1);
    X509_EXTENSION_free(usage);
    // The comment of padding 'x' characters grows the certificate's DER by at least padding bytes.
    if (padding > 0) {
        X509_EXTENSION* comment = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment,
                                                      std::string(padding, 'x').c_str());
        X509_add_ext(cert, comment, -1);
        X509_EXTENSION_free(comment);
    }
    X509_sign(cert, key, EVP_sha256());
    // KEY_SIG marks the key as a signing key inside the file, and 0 leaves it unmarked. The null
    // CA list and the zero algorithms and counts take OpenSSL's defaults.
    PKCS12* p12 = PKCS12_create(password.c_str(), "contract", key, cert, nullptr, 0, 0, 0, 0,
                                signatureKey ? KEY_SIG : 0);
    std::vector<uint8_t> out;
    // The first call measures the length and the second writes. i2d advances the pointer it is
    // given, which is why a copy of data() is passed. If measuring fails, an empty vector is
    // returned.
    int n = i2d_PKCS12(p12, nullptr);
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        unsigned char* p = out.data();
        i2d_PKCS12(p12, &p);
    }
    if (certificate != nullptr) {
        int m = i2d_X509(cert, nullptr);
        // The caller receives the DER of the same certificate the file holds, for comparing with
        // what the middleware reads back.
        certificate->resize(static_cast<size_t>(m));
        unsigned char* p = certificate->data();
        i2d_X509(cert, &p);
    }
    PKCS12_free(p12);
    X509_NAME_free(name);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// X509_free accepts null. The pointer is only compared after the free, never dereferenced. Bytes
// trailing a valid certificate still count as decoding.
bool decodesAsCertificate(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_free(x);
    return x != nullptr;
}
