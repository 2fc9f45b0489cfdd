// What the readers hold, kept between entries: each reader's slot as last read
// and the token image opened on it. A walk over a token makes thousands of
// entry calls; reading the slot file and opening the image (and preparing its
// statements) on each of them was most of their cost.
//
// A private inotify watch on the reader directory tells when any slot may have
// changed: then every kept slot is read again. An image is opened again when its
// file is no longer the one that was opened (removed, replaced); changes made
// inside the file by other processes reach the open connection through SQLite.
// Used under the middleware lock only.
#ifndef TKSIM_READERCACHE_H
#define TKSIM_READERCACHE_H

#include "ReaderDirectory.h"
#include "TkApi.h"
#include "TokenImage.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tksim {

class ReaderCache {
public:
    static ReaderCache& instance();

    // As ReaderDirectory::readSlot, from the kept copy while the directory
    // shows no change.
    TK_RV readSlot(const ReaderDirectory& dir, uint32_t index, Slot& slot);

    // The image of the token in the slot, open; as TokenImage::open when it
    // cannot be opened.
    TK_RV image(const ReaderDirectory& dir, uint32_t index, const Slot& slot,
                std::shared_ptr<TokenImage>& out);

private:
    struct Reader {
        bool slotKnown = false;
        TK_RV slotRv = TK_ERR_NO_TOKEN;
        Slot slot;
        std::shared_ptr<TokenImage> image;
        std::string imagePath;
        std::string imageNonce;
        dev_t imageDev = 0;
        ino_t imageIno = 0;
    };

    ReaderCache() = default;
    // Drains the watch; false when slots must be read from the directory
    // (no watch could be set). Forgets the kept slots on any change.
    bool watch(const ReaderDirectory& dir);
    void forgetAll();

    int m_fd = -1;
    pid_t m_pid = 0;
    std::string m_path;
    std::map<uint32_t, Reader> m_readers;
};

} // namespace tksim

#endif
