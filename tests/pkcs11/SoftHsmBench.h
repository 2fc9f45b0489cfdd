// The contract suite's bench for the PKCS #11 middleware.
#ifndef SOFTHSM_BENCH_H
#define SOFTHSM_BENCH_H

#include "contract/ContractBench.h"

#include <set>

class SoftHsmBench : public ContractBench {
public:
    std::string library() override;
    void setUp(const std::string& dir) override;
    MadeToken makeToken(const TokenSpec& spec) override;
    std::string plug(const MadeToken& token, int index) override;
    void unplug(int index) override;
    std::vector<std::string> readers() override;
    // The module tells only that the PIN is not running low.
    uint8_t fullRetries() override { return 3; }
    // PKCS #11 changes a label only by wiping the token.
    bool labelWritable() override { return false; }
    std::string application() override { return "PKCS11"; }

    // Runs softhsm_tokens.sh; its exit status.
    int script(const std::vector<std::string>& args);
    // A fault switch of the test module (see TestSlotsModule.cpp).
    void setFault(const std::string& name, const std::string& content = "");
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_control;
    std::set<std::string> m_labels;
};

#endif
