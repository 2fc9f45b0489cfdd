// Fixture of the virtual middleware's own suite: loads the library under
// test, gives every case its own reader directory and drives tksim.
#ifndef SIM_FIXTURE_H
#define SIM_FIXTURE_H

#include "contract/MiddlewareBinding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// The library under test, loaded once per process.
Middleware& middleware();
std::string binDir();

class SimContract : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs tksim with the arguments (each quoted); returns its exit status.
    int tksim(const std::vector<std::string>& args);
    // Creates a token image in the case's folder and returns its path.
    std::string makeToken(const std::string& name, const std::vector<std::string>& options = {});
    std::string plug(const std::string& path, const std::string& reader = "");
    TK_HANDLE connect(const std::string& reader);
    TK_HANDLE openApp(TK_HANDLE dev, const std::string& name);

    std::string m_dir;     // the case's temporary folder
    std::string m_readers; // its reader directory (TKSIM_DIR)
    Middleware& tk = middleware();
};

std::vector<uint8_t> readBytes(const std::string& path);

#endif
