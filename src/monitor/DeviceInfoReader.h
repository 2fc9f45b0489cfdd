// Reads what the device information page shows from a token, and writes a new
// label to it. Widget-free, so the page stays a thin view over this.
#pragma once

#include "token/FunctionTable.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kx {

// What the page shows of one token. Texts are UTF-8 of at most 259 bytes.
struct DeviceInfo {
    std::string label;      // empty when the label could not be read
    std::string serialText; // text serial, else hex of the hardware serial, else empty
    std::string totalSizeText;
    std::string freeSizeText;
    uint32_t typeCode = 0; // last code the token reported
};

class DeviceInfoReader {
public:
    // How a rename ended.
    enum class RenameResult {
        Written,   // the token took the label
        Failed,    // the token refused it (or the PIN was verified and it still refused)
        Cancelled, // the token wanted the PIN and the prompt said no
    };

    // The prompt asked when a write needs the user PIN first; true once the token
    // accepted a PIN.
    using PinPrompt = std::function<bool()>;

    explicit DeviceInfoReader(FunctionTable& table);

    // Reads label, type, sizes and serial of `device` in that order. Every failed
    // read leaves its text empty; a failed type read leaves info.typeCode as it was,
    // so the caller passes in what it read last time.
    void read(TK_HANDLE device, DeviceInfo& info) const;

    // Writes `label` unchanged; on TK_ERR_NEED_USER_PIN asks `prompt` once and, when
    // it answers true, writes once more. `status` gets the last write's status
    // (TK_ERR_NEED_USER_PIN when cancelled).
    RenameResult rename(TK_HANDLE device, const std::string& label, const PinPrompt& prompt,
                        TK_RV* status = nullptr) const;

    // "TOKEN-A", "TOKEN-B", "TOKEN-C" for codes 1-3, "CV_UNKNOW_TYPE" otherwise.
    static std::string typeName(uint32_t code);
    // A size figure as the page prints it: three decimals after a point, then "KB",
    // whatever the numeric locale.
    static std::string sizeText(double value);

private:
    TK_RV writeLabel(TK_HANDLE device, const std::string& label) const;

    FunctionTable& m_table;
};

} // namespace kx
