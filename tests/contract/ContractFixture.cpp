// Fixture of the middleware contract suite.
#include "contract/ContractFixture.h"

#include <unistd.h>

#include <filesystem>

// The middleware is loaded once per test process and then shared by every case. The function-local
// static keeps the library handle and its bound entries for the whole run.
Middleware& MiddlewareContract::tk() {
    static Middleware mw = loadMiddleware(contractBench().library());
    return mw;
}

void MiddlewareContract::SetUp() {
    // Any entry the library lacks fails each case here, before any call goes through an unbound
    // pointer. The streamed text is only evaluated when the assertion fails, so front() runs only
    // on a non-empty list.
    ASSERT_TRUE(tk().missing.empty()) << "not bound: " << tk().missing.front();
    char pattern[] = "/tmp/tk-contract-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created folder's name afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    bench.setUp(m_dir); // may skip the case
}

void MiddlewareContract::TearDown() {
    bench.tearDown();
    if (!m_dir.empty()) {
        std::error_code ec;
        // Owner permissions are restored first so that remove_all can enter folders a case left
        // without them. The error code keeps cleanup from throwing.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
}

TK_HANDLE MiddlewareContract::connect(const std::string& reader) {
    TK_HANDLE dev = 0;
    EXPECT_EQ(tk().ConnectDev(reader.c_str(), &dev), TK_OK) << reader;
    EXPECT_NE(dev, 0u);
    return dev;
}

TK_HANDLE MiddlewareContract::openApp(TK_HANDLE dev) {
    TK_HANDLE app = 0;
    EXPECT_EQ(tk().OpenApplication(dev, bench.application().c_str(), &app), TK_OK);
    return app;
}

void MiddlewareContract::verify(TK_HANDLE dev, const std::string& pin) {
    uint8_t retries = 0;
    ASSERT_EQ(tk().VerifyUserPin(dev, pin.c_str(), &retries), TK_OK);
}
