// The PKCS #12 fixtures of the import tests, made once per test process by
// tests/fixtures/pfx/make.sh into a temporary folder removed at exit.
#pragma once

#include <string>

namespace kxtest {

// The folder holding the fixtures (made on first call; the test fails when the
// script does not run).
const std::string& PfxFixtureDir();
std::string PfxFixture(const std::string& name);

// The password of nonascii.p12.
inline const char* const kNonAsciiPassword = "pässwörd-密码";

} // namespace kxtest
