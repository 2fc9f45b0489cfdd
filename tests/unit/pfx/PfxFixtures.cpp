// Makes the PKCS #12 fixtures with the project's script.
#include "unit/pfx/PfxFixtures.h"

#include "unit/certs/TestCerts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kxtest {

namespace {

// The constructor runs the KX_PFX_MAKE script with a fresh temporary folder as its argument, with
// both paths single-quoted. A nonzero result records a non-fatal failure, and the object is still
// built. The destructor deletes the folder.
struct FixtureDir {
    std::string path;
    FixtureDir() {
        path = MakeTempDir("kx-pfx-");
        const std::string command =
            std::string("sh '") + KX_PFX_MAKE + "' '" + path + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "the fixture script failed: " << command;
    }
    ~FixtureDir() { std::filesystem::remove_all(path); }
};

} // namespace

const std::string& PfxFixtureDir() {
    // A function-local static, so the script runs once, on the first call, and the folder is
    // removed at process exit.
    static FixtureDir dir;
    return dir.path;
}

std::string PfxFixture(const std::string& name) {
    return PfxFixtureDir() + "/" + name;
}

} // namespace kxtest
