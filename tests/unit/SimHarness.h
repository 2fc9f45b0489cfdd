// Helpers of the token and monitor tests: a private reader directory for the
// virtual token middleware, the tksim tool beside the test executable, token files
// made for one test, and the built middleware libraries.
#pragma once

#include <string>
#include <vector>

namespace kxtest {

class SimHarness {
public:
    static constexpr const char* kReader0 = "Virtual Reader 0";
    static constexpr const char* kReader1 = "Virtual Reader 1";
    static constexpr const char* kReader2 = "Virtual Reader 2";
    static constexpr const char* kReader3 = "Virtual Reader 3";

    // Makes a fresh temporary folder and points TKSIM_DIR at a reader directory and
    // KX_CERTSTORE at a store inside it. Call while no thread uses the middleware.
    SimHarness();
    // Unplugs what the test plugged and removes the folder.
    ~SimHarness();

    SimHarness(const SimHarness&) = delete;
    SimHarness& operator=(const SimHarness&) = delete;

    const std::string& dir() const { return m_dir; }

    // Runs tksim with the arguments; its exit status (-1 when it could not run).
    static int tksim(const std::vector<std::string>& args);
    // The same in two halves, for callers that act while tksim runs: the started
    // process's id (-1 when it could not start), then its exit status.
    static int startTksim(const std::vector<std::string>& args);
    static int waitTksim(int pid);
    // The value of `key` in `tksim info` of a token file ("<no KEY>" when it
    // has none).
    static std::string tokenInfo(const std::string& token, const std::string& key);

    // A new token file in the folder (tksim create), "" on failure.
    std::string makeToken(const std::string& name, const std::vector<std::string>& options = {});
    bool insert(const std::string& token, const std::string& reader);
    bool remove(const std::string& reader);
    bool setFault(const std::string& token, const std::string& entry, const std::string& value);

    // Directory of the running test executable (where the build puts the middleware).
    static std::string binDir();

private:
    // Starts tksim with its output on `outputFd` (-1: nowhere).
    static int spawnTksim(const std::vector<std::string>& args, int outputFd);

    std::string m_dir;
};

} // namespace kxtest
