// Token reads and the label write of the device information page.
#include "monitor/DeviceInfoReader.h"

#include "token/HexText.h"
#include "token/MiddlewareText.h"
#include "token/TokenApi.h"

#include <array>
#include <charconv>

namespace kx {

namespace {

constexpr uint32_t kApplicationBuffer = 256;

// A middleware buffer of `Capacity` bytes plus a zero byte the middleware is never
// told about, so a text that lacks its NUL still ends inside our memory.
template <size_t Capacity> struct GuardedBuffer {
    std::array<char, Capacity + 1> bytes{};
    char* data() { return bytes.data(); }
    std::string text() const { return BufferText(bytes.data(), Capacity); }
};

} // namespace

DeviceInfoReader::DeviceInfoReader(FunctionTable& table) : m_table(table) {}

void DeviceInfoReader::read(TK_HANDLE device, DeviceInfo& info) const {
    info.label.clear();
    info.serialText.clear();
    info.totalSizeText.clear();
    info.freeSizeText.clear();

    // The label lives in the first application; its opening is not checked, so a
    // token without applications simply shows no label.
    GuardedBuffer<kApplicationBuffer> applications;
    uint32_t size = kApplicationBuffer;
    uint32_t count = 0;
    TokenApi(m_table).EnumApplication(device, applications.data(), &size, &count);
    TK_HANDLE application = 0;
    TokenApi(m_table).OpenApplication(device, static_cast<const char*>(applications.data()),
                                      &application);
    GuardedBuffer<TK_TEXT_BUFFER> label;
    uint32_t labelLength = 0;
    if (TokenApi(m_table).ReadLabel(application, label.data(), &labelLength) == TK_OK)
        info.label = label.text();
    // Given back at once: the page reads the information on every showing, and
    // the middleware would keep each handle as long as the token stays plugged.
    if (application != 0)
        (void)TokenApi(m_table).CloseApplication(application);

    uint32_t type = 0;
    if (TokenApi(m_table).GetDevType(device, &type) == TK_OK)
        info.typeCode = type;

    uint32_t total = 0;
    if (TokenApi(m_table).GetTotalSize(device, &total) == TK_OK)
        info.totalSizeText = sizeText(static_cast<double>(total));

    uint32_t freeSize = 0;
    if (TokenApi(m_table).GetFreeSize(device, &freeSize) == TK_OK)
        info.freeSizeText = sizeText(static_cast<double>(freeSize) / 1024.0);

    GuardedBuffer<TK_TEXT_BUFFER> serial;
    if (TokenApi(m_table).GetSerial(device, serial.data()) == TK_OK) {
        info.serialText = serial.text();
    } else {
        // Room beyond the 8 bytes the contract promises, in case a middleware
        // writes a longer serial.
        std::array<uint8_t, 32> hardware{};
        if (TokenApi(m_table).GetHWSerial(device, hardware.data()) == TK_OK)
            info.serialText = HexText(hardware.data(), TK_HWSERIAL_LEN);
    }
}

DeviceInfoReader::RenameResult DeviceInfoReader::rename(TK_HANDLE device, const std::string& label,
                                                        const PinPrompt& prompt,
                                                        TK_RV* status) const {
    TK_RV result = writeLabel(device, label);
    if (result == TK_ERR_NEED_USER_PIN) {
        if (!prompt || !prompt()) {
            if (status)
                *status = result;
            return RenameResult::Cancelled;
        }
        result = writeLabel(device, label);
    }
    if (status)
        *status = result;
    return result == TK_OK ? RenameResult::Written : RenameResult::Failed;
}

std::string DeviceInfoReader::typeName(uint32_t code) {
    switch (code) {
    case 1:
        return "TOKEN-A";
    case 2:
        return "TOKEN-B";
    case 3:
        return "TOKEN-C";
    default:
        return "CV_UNKNOW_TYPE";
    }
}

std::string DeviceInfoReader::sizeText(double value) {
    // The program's own format, a point before three decimals whatever the user's
    // numeric locale says. Any 32-bit figure fits: at most 10 digits, the point, 3
    // decimals.
    char text[64] = {};
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    return std::string(text, end.ptr) + "KB";
}

TK_RV DeviceInfoReader::writeLabel(TK_HANDLE device, const std::string& label) const {
    return TokenApi(m_table).WriteLabel(device, label.c_str());
}

} // namespace kx
