// Secret text that is wiped when let go.
#include "text/SecretText.h"

#include <cstring>
#include <string.h>

namespace kx {

void WipeBytes(void* data, size_t length) {
    if (data != nullptr && length != 0)
        explicit_bzero(data, length);
}

SecretText::SecretText(std::string_view utf8) {
    if (utf8.empty())
        return;
    m_bytes.resize(utf8.size() + 1, '\0');
    std::memcpy(m_bytes.data(), utf8.data(), utf8.size());
}

SecretText::~SecretText() {
    clear();
}

SecretText::SecretText(SecretText&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    other.m_bytes.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

size_t SecretText::Utf16Length() const {
    size_t units = 0;
    for (size_t i = 0; i < size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(m_bytes[i]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

void SecretText::clear() {
    // The vector is only ever sized once, so its size is all it holds.
    WipeBytes(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}

} // namespace kx
