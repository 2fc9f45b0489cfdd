// A password or PIN held as UTF-8 bytes that are overwritten with zeros whenever
// the object lets go of them (clear, assignment, move, destruction). Never copied
// implicitly, so one secret lives in one place.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kx {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view utf8);
    ~SecretText();
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    // NUL-terminated; "" when empty.
    const char* c_str() const { return m_bytes.empty() ? "" : m_bytes.data(); }
    size_t size() const { return m_bytes.empty() ? 0 : m_bytes.size() - 1; }
    bool empty() const { return size() == 0; }
    // The number of UTF-16 code units the text takes (a character outside the
    // basic plane takes two).
    size_t Utf16Length() const;
    SecretText Copy() const { return SecretText(std::string_view(c_str(), size())); }
    void clear();

private:
    std::vector<char> m_bytes; // the text and its NUL, or nothing
};

// Overwrites `length` bytes at `data` with zeros in a way the compiler keeps.
void WipeBytes(void* data, size_t length);

} // namespace kx
