// Fixture of the middleware contract suite: binds the library under test and
// gives every case its own folder and bench.
#ifndef CONTRACT_FIXTURE_H
#define CONTRACT_FIXTURE_H

#include "contract/ContractBench.h"
#include "contract/MiddlewareBinding.h"

#include <gtest/gtest.h>

#include <string>

class MiddlewareContract : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    MadeToken makeToken(const TokenSpec& spec = TokenSpec()) { return bench.makeToken(spec); }
    std::string plug(const MadeToken& token, int index) { return bench.plug(token, index); }
    TK_HANDLE connect(const std::string& reader);
    TK_HANDLE openApp(TK_HANDLE dev);
    // Verifies the bench's PIN on a connection.
    void verify(TK_HANDLE dev, const std::string& pin = "12345678");

    static Middleware& tk();
    std::string m_dir;
    ContractBench& bench = contractBench();
};

#endif
