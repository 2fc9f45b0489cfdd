// The contract suite's bench for the PKCS #11 middleware: SoftHSM2 tokens made
// by softhsm_tokens.sh and shown in the removable slots of the test module.
#include "pkcs11/SoftHsmBench.h"

#include "contract/MiddlewareBinding.h"
#include "token/TkApi.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string SoftHsmBench::library() {
    return executableDir() + "/libtkmw_p11.so";
}

void SoftHsmBench::setUp(const std::string& dir) {
    // The module, SoftHSM2 and the middleware's event state live as long as the
    // process: a second case would inherit the first one's tokens and events.
    static int cases = 0;
    if (++cases > 1)
        GTEST_SKIP() << "one case per process: run it alone (--gtest_filter) or through ctest";
    m_dir = dir;
    m_control = dir + "/slots";
    std::filesystem::create_directories(m_control);
    // Read by the test module and SoftHSM2 when the middleware first loads them,
    // which happens in the case (every case runs in a process of its own).
    setenv("KXP11_TEST_DIR", m_control.c_str(), 1);
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    setenv("KX_PKCS11_MODULE", (executableDir() + "/libkxp11_testslots.so").c_str(), 1);
    unsetenv("KXP11_TEST_SLOTS");
    EXPECT_EQ(script({"init", dir}), 0);
}

int SoftHsmBench::script(const std::vector<std::string>& args) {
    std::string cmd = shellQuote(KXP11_TOKEN_SCRIPT);
    for (const std::string& a : args)
        cmd += " " + shellQuote(a);
    cmd += " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

MadeToken SoftHsmBench::makeToken(const TokenSpec& spec) {
    // Labels are unique in a process: the test module finds tokens by label.
    static int serial = 0;
    std::string label = spec.label;
    if (m_labels.count(label) != 0)
        label += " " + std::to_string(++serial);
    m_labels.insert(label);
    EXPECT_EQ(script({"token", m_dir, label, spec.pin}), 0);
    int id = 0;
    for (const TokenSpec::Cert& c : spec.certs) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02X", ++id);
        const std::string usage =
            c.kind == TK_KEY_SIGNATURE ? "digitalSignature,nonRepudiation" : "keyEncipherment";
        EXPECT_EQ(script({"cert", m_dir, label, spec.pin, c.container, hex, usage,
                          c.withKey ? "" : "nokey"}),
                  0);
    }
    return {label, label};
}

std::string SoftHsmBench::plug(const MadeToken& token, int index) {
    std::ofstream(m_control + "/slot." + std::to_string(index)) << token.id << "\n";
    return readers().at(static_cast<size_t>(index));
}

void SoftHsmBench::unplug(int index) {
    std::filesystem::remove(m_control + "/slot." + std::to_string(index));
}

std::vector<std::string> SoftHsmBench::readers() {
    return {"Test Reader 0", "Test Reader 1", "Test Reader 2", "Test Reader 3"};
}

void SoftHsmBench::setFault(const std::string& name, const std::string& content) {
    std::ofstream(m_control + "/fault." + name, std::ios::binary) << content;
}

ContractBench& contractBench() {
    static SoftHsmBench bench;
    return bench;
}
