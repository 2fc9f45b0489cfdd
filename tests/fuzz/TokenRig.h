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
    // A fresh image made by tksim (`command` is "create" or "demo", `options`
    // follow the file name), as bytes.
    std::string makeImage(const char* command, const char* options = "");
    const std::string& imagePath() const { return m_image; }
    // The virtual middleware's entries.
    kx::FunctionTable& table() { return m_library.Table(); }

    // What the manager reads from a plugged token: the identity and device
    // information, then every certificate (which also registers it).
    void walk();

private:
    TokenRig();

    std::string m_dir;
    std::string m_image;
    kx::TokenLibrary m_library;
};

// The reads the manager makes of the token in `reader` through any middleware:
// state, connection, identity and device information, every certificate (which
// also registers it) and, where the middleware has them, the certificates' URIs.
void WalkToken(kx::FunctionTable& table, const char* reader);

// A private folder of the process in memory, removed at exit, that holds the
// personal store (KX_CERTSTORE) and the per-user data, configuration and cache
// folders: a target never touches the user's own.
const std::string& FuzzFolder();
