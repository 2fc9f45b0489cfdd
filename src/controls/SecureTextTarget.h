// What the on-screen keyboard types into: a PIN field that takes one character
// at its end and gives up its last one, without the field's text ever being
// copied out in plain.
#pragma once

namespace kx {

class SecureTextTarget {
public:
    // Appends `character` to the real text and shows it masked.
    virtual void AppendSecureCharacter(char character) = 0;
    // Removes the last character of the real text, if there is one.
    virtual void RemoveLastSecureCharacter() = 0;

protected:
    ~SecureTextTarget() = default;
};

} // namespace kx
