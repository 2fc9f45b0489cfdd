// The contract suite's bench for the virtual token middleware: tokens are
// tksim images, readers the virtual readers of the case's own folder.
#include "contract/ContractBench.h"
#include "contract/MiddlewareBinding.h"
#include "token/TkApi.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace {

class SimBench : public ContractBench {
public:
    // A non-empty TK_CONTRACT_LIB replaces the default library beside the test executable.
    std::string library() override {
        const char* env = std::getenv("TK_CONTRACT_LIB");
        return env != nullptr && *env != '\0' ? env : executableDir() + "/libtkmw_a.so";
    }
    void setUp(const std::string& dir) override {
        m_dir = dir;
        // Read afresh by the library on every call: each case has its own readers.
        setenv("TKSIM_DIR", (dir + "/readers").c_str(), 1);
        unsetenv("TKSIM_READERS");
        // Numbering restarts for each case, so its tokens are token1.tok, token2.tok and so on in
        // its own folder.
        m_count = 0;
    }
    MadeToken makeToken(const TokenSpec& spec) override {
        // For example, a case's third token is <dir>/token3.tok.
        const std::string path = m_dir + "/token" + std::to_string(++m_count) + ".tok";
        EXPECT_EQ(
            tksim({"create", path, "--label", spec.label, "--pin", spec.pin, "--retries", "3"}), 0);
        for (const TokenSpec::Cert& c : spec.certs) {
            const bool sign = c.kind == TK_KEY_SIGNATURE;
            EXPECT_EQ(tksim({"cert", path, "APP1", c.container, "--kind",
                             sign ? "sign" : "exchange", "--generate", "--bits", "1024"}),
                      0);
            // For a certificate without a key, the container's flags are overwritten with a value
            // chosen by the certificate's kind.
            if (!c.withKey) {
                EXPECT_EQ(
                    tksim({"container", "flags", path, "APP1", c.container, sign ? "20000" : "2"}),
                    0);
            }
        }
        // The token's id is its image path, which plug hands to tksim insert.
        return {path, spec.label};
    }
    std::string plug(const MadeToken& token, int index) override {
        // at() throws std::out_of_range for an index outside 0 to 3.
        const std::string reader = readers().at(static_cast<size_t>(index));
        EXPECT_EQ(tksim({"insert", token.id, reader}), 0);
        return reader;
    }
    void unplug(int index) override {
        EXPECT_EQ(tksim({"remove", readers().at(static_cast<size_t>(index))}), 0);
    }
    std::vector<std::string> readers() override {
        return {"Virtual Reader 0", "Virtual Reader 1", "Virtual Reader 2", "Virtual Reader 3"};
    }
    // This matches the --retries 3 given when each token is created.
    uint8_t fullRetries() override { return 3; }
    bool labelWritable() override { return true; }
    std::string application() override { return "APP1"; }

private:
    // Runs the tksim tool, which TKSIM_TOOL may replace, with every argument shell-quoted and all
    // output discarded. Returns the exit status, or -1 when the command did not exit normally.
    int tksim(const std::vector<std::string>& args) {
        const char* env = std::getenv("TKSIM_TOOL");
        std::string cmd =
            shellQuote(env != nullptr && *env != '\0' ? env : executableDir() + "/tksim");
        for (const std::string& a : args)
            cmd += " " + shellQuote(a);
        cmd += " >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string m_dir;
    int m_count = 0;
};

} // namespace

ContractBench& contractBench() {
    // One bench serves the whole process. setUp re-points it at each case's folder.
    static SimBench bench;
    return bench;
}
