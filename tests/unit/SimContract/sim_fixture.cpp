// Fixture of the middleware contract suite.
#include "sim_fixture.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

std::string binDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

Middleware& middleware() {
    static Middleware* m = [] {
        auto* mw = new Middleware();
        const char* env = std::getenv("TK_CONTRACT_LIB");
        std::string path = env != nullptr && *env != '\0' ? env : binDir() + "/libtkmw_a.so";
        mw->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (mw->library == nullptr) {
            mw->missing.push_back(std::string("library ") + path + ": " + dlerror());
            return mw;
        }
#define BIND(name)                                                                                 \
    mw->name = reinterpret_cast<PFN_TK_##name>(dlsym(mw->library, "TK_" #name));                   \
    if (mw->name == nullptr)                                                                       \
        mw->missing.push_back("TK_" #name);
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
    }();
    return *m;
}

void SimContract::SetUp() {
    ASSERT_TRUE(tk.missing.empty()) << "not bound: " << tk.missing.front();
    char pattern[] = "/tmp/tksim-contract-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_readers = m_dir + "/readers";
    // Read afresh by the library on every call: each case has its own readers.
    setenv("TKSIM_DIR", m_readers.c_str(), 1);
    unsetenv("TKSIM_READERS");
}

void SimContract::TearDown() {
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
}

static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int SimContract::tksim(const std::vector<std::string>& args) {
    const char* env = std::getenv("TKSIM_TOOL");
    std::string cmd = quote(env != nullptr && *env != '\0' ? env : binDir() + "/tksim");
    for (const std::string& a : args)
        cmd += " " + quote(a);
    cmd += " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string SimContract::makeToken(const std::string& name,
                                   const std::vector<std::string>& options) {
    std::string path = m_dir + "/" + name;
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(tksim(args), 0) << "tksim create " << name;
    return path;
}

std::string SimContract::plug(const std::string& path, const std::string& reader) {
    std::vector<std::string> args = {"insert", path};
    if (!reader.empty())
        args.push_back(reader);
    EXPECT_EQ(tksim(args), 0) << "tksim insert " << path;
    return reader;
}

TK_HANDLE SimContract::connect(const std::string& reader) {
    TK_HANDLE dev = 0;
    EXPECT_EQ(tk.ConnectDev(reader.c_str(), &dev), TK_OK) << reader;
    EXPECT_NE(dev, 0u);
    return dev;
}

TK_HANDLE SimContract::openApp(TK_HANDLE dev, const std::string& name) {
    TK_HANDLE app = 0;
    EXPECT_EQ(tk.OpenApplication(dev, name.c_str(), &app), TK_OK) << name;
    return app;
}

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

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> makePkcs12(bool signatureKey, const std::string& password,
                                std::vector<uint8_t>* certificate) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Contract Test"), -1, -1, 0);
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create(password.c_str(), "contract", key, cert, nullptr, 0, 0, 0, 0,
                                signatureKey ? KEY_SIG : 0);
    std::vector<uint8_t> out;
    int n = i2d_PKCS12(p12, nullptr);
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        unsigned char* p = out.data();
        i2d_PKCS12(p12, &p);
    }
    if (certificate != nullptr) {
        int m = i2d_X509(cert, nullptr);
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

bool decodesAsCertificate(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_free(x);
    return x != nullptr;
}
