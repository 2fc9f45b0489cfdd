// Certificates read through the PKCS #11 middleware land in the personal store
// with the PKCS #11 URI of their token and object.
#include "cert/CertRecord.h"
#include "cert/ContainerWalk.h"
#include "contract/ContractFixture.h"
#include "pkcs11/SoftHsmBench.h"
#include "platform/CertStore.h"
#include "token/TokenApi.h"
#include "token/TokenLibrary.h"

#include <filesystem>
#include <set>

class P11Registration : public MiddlewareContract {
protected:
    // The URIs of every entry of the personal store.
    std::vector<std::string> storedUris() {
        kx::CertStore store;
        EXPECT_EQ(store.Open(), kx::CertStore::Ok);
        std::vector<int64_t> ids;
        EXPECT_EQ(store.Enumerate(ids), kx::CertStore::Ok);
        std::vector<std::string> uris;
        for (int64_t id : ids) {
            kx::StoreEntry entry;
            EXPECT_EQ(store.Get(id, entry), kx::CertStore::Ok);
            uris.push_back(entry.uri);
        }
        return uris;
    }
};

TEST_F(P11Registration, RecordsEachCertificatesUri) {
    setenv("KX_CERTSTORE", (m_dir + "/MY.sqlite").c_str(), 1);
    TokenSpec spec;
    spec.label = "Uri Token";
    spec.certs = {{"SignContainer", TK_KEY_SIGNATURE}, {"ExchangeContainer", TK_KEY_EXCHANGE}};
    const std::string reader = plug(makeToken(spec), 0);

    kx::TokenLibrary library("libtkmw_p11.so", executableDir(), m_dir + "/no-system-place");
    kx::FunctionTable& table = library.Table();
    ASSERT_TRUE(library.IsLoaded());
    ASSERT_NE(table.TKX_GetCertUri, nullptr);
    TK_HANDLE dev = 0;
    ASSERT_EQ(kx::TokenApi(table).ConnectDev(reader.c_str(), &dev), TK_OK);
    std::vector<kx::CertRecord> records;
    ASSERT_EQ(kx::LoadDeviceCerts(table, dev, records), 1);
    EXPECT_EQ(records.size(), 2u);

    const std::vector<std::string> stored = storedUris();
    const std::set<std::string> uris(stored.begin(), stored.end());
    // The bench gives the certificates ids 01 and 02 in the order the token lists them.
    ASSERT_EQ(uris.size(), 2u);
    const std::string expected[] = {"id=%01;object=SignContainer",
                                    "id=%02;object=ExchangeContainer"};
    for (const std::string& part : expected) {
        bool found = false;
        for (const std::string& uri : uris) {
            if (uri.find(part) == std::string::npos)
                continue;
            found = true;
            EXPECT_EQ(uri.rfind("pkcs11:", 0), 0u) << uri;
            EXPECT_NE(uri.find("token=Uri%20Token"), std::string::npos) << uri;
            EXPECT_NE(uri.find("type=cert"), std::string::npos) << uri;
        }
        EXPECT_TRUE(found) << part << " in none of the URIs";
    }
    unsetenv("KX_CERTSTORE");
}

// A token that hides its private keys until login and keeps no public keys
// still gets its certificates registered when it is inserted (nobody has
// logged in then); a certificate without CKA_ID names no key and is left out.
TEST_F(P11Registration, InsertionRegistersCertificatesWhoseKeysAreHidden) {
    setenv("KX_CERTSTORE", (m_dir + "/MY.sqlite").c_str(), 1);
    SoftHsmBench& hsm = static_cast<SoftHsmBench&>(bench);
    MadeToken token = makeToken();
    for (const std::vector<std::string>& c :
         {std::vector<std::string>{"Hidden", "01", "digitalSignature", "nopub"},
          std::vector<std::string>{"NoId", "02", "nonRepudiation", "noid"}})
        ASSERT_EQ(hsm.script({"cert", hsm.dir(), token.id, "12345678", c[0], c[1], c[2], c[3]}), 0);
    const std::string reader = plug(token, 0);

    kx::TokenLibrary library("libtkmw_p11.so", executableDir(), m_dir + "/no-system-place");
    kx::FunctionTable& table = library.Table();
    ASSERT_TRUE(library.IsLoaded());
    TK_HANDLE dev = 0;
    ASSERT_EQ(kx::TokenApi(table).ConnectDev(reader.c_str(), &dev), TK_OK);
    EXPECT_EQ(kx::ScanDeviceCerts(table, dev), 1);
    const std::vector<std::string> uris = storedUris();
    ASSERT_EQ(uris.size(), 1u);
    EXPECT_NE(uris[0].find("id=%01;object=Hidden;type=cert"), std::string::npos) << uris[0];
    unsetenv("KX_CERTSTORE");
}
