// The import of a PKCS #12 file into a key container of a token, without widgets:
// the check of a chosen container name, the write through the middleware with
// one PIN question when the token asks for it, reading the new certificates back
// (which registers them in the personal store) and the store operations after it.
// The dialogs of the certificate page run these steps and show the messages
// they return.
#pragma once

#include "cert/CertRecord.h"
#include "text/SecretText.h"
#include "token/TkApi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx {

struct FunctionTable;
class DeviceMonitor;

// A text to show and where: a message box owned by the dialog or page that ran the
// step (file and name errors), or the transient message window over the page
// (the results of the write).
struct PfxMessage {
    enum class Kind { None, Box, Transient };
    Kind kind = Kind::None;
    uint32_t textId = 0;
};

// Longest password accepted, in UTF-16 code units.
constexpr size_t kPfxPasswordMaxUnits = 1025;

// Whether the password fits the limit above.
bool PfxPasswordFits(const SecretText& password);

// A fresh container name: a random UUID, 36 upper-case hexadecimal digits and
// hyphens ("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X").
std::string NewContainerName();

class PfxImport {
public:
    // The token's containers as the name dialog gets them: the names the
    // middleware listed (NameList: the whole list, however long) and the
    // count it reported (preset to 8; the status is not examined).
    struct Containers {
        std::vector<std::string> names;
        uint32_t count = 8;
    };

    enum class NameCheck {
        Accepted,
        Empty,         // text 12110
        AlreadyExists, // text 12111
        NoKeyKind,     // the file gave no key kind; a file error comes as a message
    };

    PfxImport(FunctionTable& table, TK_HANDLE device) : m_table(table), m_device(device) {}

    Containers ListContainers() const;

    // The key kind of the file (2 signature, 1 exchange), or 0. A file that cannot
    // be read gives a message (16306, 16307, 16308, or too large); one that does
    // not open with the password, or holds no key for its certificate, gives none.
    int32_t FileKeyKind(const std::string& path, const SecretText& password,
                        PfxMessage& message) const;

    // The name dialog's check: an empty name is refused; a name among the
    // containers is refused when that container already holds a certificate of
    // the kind the file's key would take; anything else is accepted (a name that
    // is not on the token without reading the file).
    NameCheck CheckContainerName(const std::string& name, const Containers& containers,
                                 const std::string& path, const SecretText& password,
                                 PfxMessage& message) const;

    // Reads the file and writes it into `containerName` (a fresh name from
    // NewContainerName when it is empty; the name used is put back). When the token
    // wants the user PIN, `verifyPin` is asked once: false ends the import without
    // a message, true repeats the write. Then the certificates of the container
    // that `certList` does not hold yet are read back and appended (application
    // name empty). Returns the message to show: 16300 after a success.
    PfxMessage Import(const std::string& path, const SecretText& password,
                      std::string& containerName, std::vector<CertRecord>& certList,
                      const std::function<bool()>& verifyPin) const;

    // The store operations after an import changed the token: re-registration of
    // the other tokens, the check of this one and its information block.
    static void UpdateStore(DeviceMonitor& monitor, TK_HANDLE device);

private:
    // 0 after a read of the container's certificate of that kind into the list.
    int readBack(const std::string& containerName, int32_t kind,
                 std::vector<CertRecord>& certList) const;

    FunctionTable& m_table;
    TK_HANDLE m_device;
};

} // namespace kx
