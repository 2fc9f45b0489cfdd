// Temporary folders of the tests, under $TMPDIR (else /tmp).
#pragma once

#include <string>

namespace kxtest {

// A fresh folder named prefix + six random characters; the caller removes it.
std::string MakeTempDir(const std::string& prefix);

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kx-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace kxtest
