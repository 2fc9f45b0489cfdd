// Shared set-up of the token fuzz targets: a private folder with a reader
// folder and a store file, the virtual middleware loaded the way the manager
// loads it, one token image plugged into the first reader, and the reads the
// manager makes of a token.
#pragma once

#include "token/TokenLibrary.h"

#include <string>

class TokenRig {
public:
    static TokenRig& instance();

    // Puts `bytes` in place of the plugged image. The slot stays as it is, so
    // no reader event piles up between inputs.
    void putImage(const std::string& bytes);
    // A fresh image made by tksim (`command` is "create" or "demo"), as bytes.
    std::string makeImage(const char* command);
    const std::string& imagePath() const { return m_image; }

    // What the manager reads from a plugged token: the identity and device
    // information, then every certificate (which also registers it).
    void walk();

private:
    TokenRig();

    std::string m_dir;
    std::string m_image;
    kx::TokenLibrary m_library;
};
