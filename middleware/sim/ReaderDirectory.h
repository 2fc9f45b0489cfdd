// The virtual readers: a fixed set of names and one directory in which a
// plugged token is a slot entry naming its image file. Also the control
// entries (arbitrary events, wake-ups) that tksim drops for waiting processes.
#ifndef TKSIM_READERDIRECTORY_H
#define TKSIM_READERDIRECTORY_H

#include "TkApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tksim {

struct Slot {
    std::string nonce; // differs between two plug-ins of the same reader
    std::string tokenPath;
};

class ReaderDirectory {
public:
    // Reads TKSIM_DIR (else $XDG_DATA_HOME/tksim, else ~/.local/share/tksim)
    // and TKSIM_READERS (1..16, else 4) afresh.
    ReaderDirectory();

    const std::string& path() const { return m_path; }
    uint32_t readerCount() const { return m_count; }
    std::vector<std::string> readerNames() const;
    // Index of a reader name; -1 when there is no such reader.
    int readerIndex(const std::string& name) const;
    static std::string readerName(uint32_t index);

    // Creates the directory and its parents when missing.
    bool ensureExists() const;

    // TK_OK with the slot, TK_ERR_NO_TOKEN when the reader is empty,
    // TK_ERR_TOKEN_DAMAGED when its entry is no slot written by plug() (a link,
    // FIFO, device, oversized or malformed file): such an entry is ignored.
    TK_RV readSlot(uint32_t index, Slot& slot) const;
    // The same for the entry at `entryPath`.
    static TK_RV readSlotEntry(const std::string& entryPath, Slot& slot);
    // Atomically plugs `tokenPath` into the reader; fails when it is occupied.
    TK_RV plug(uint32_t index, const std::string& tokenPath, std::string& error) const;
    TK_RV unplug(uint32_t index, std::string& error) const;

    // Makes every waiting process return `event` with `reader` (event code
    // with a reader name) or an empty name (wake).
    bool postEvent(const std::string& reader, uint32_t event, std::string& error) const;
    bool postWake(std::string& error) const;

    // File names inside the directory.
    static std::string slotFileName(uint32_t index);
    // Decodes a directory entry name into an event: true for a reader slot
    // (reader index set), or for a control entry (event and name set).
    static bool parseSlotName(const std::string& name, uint32_t& index);
    static bool parseControlName(const std::string& name, uint32_t& event, std::string& reader);

private:
    bool dropControlEntry(const std::string& name, std::string& error) const;

    std::string m_path;
    uint32_t m_count = 4;
};

} // namespace tksim

#endif
