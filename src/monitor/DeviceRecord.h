// One connected token as the device monitor keeps it.
#pragma once

#include "token/TkApi.h"

#include <array>
#include <cstdint>
#include <string>

namespace kx {

struct DeviceRecord {
    TK_HANDLE handle = 0;      // device handle; 0 is skipped by every loop that calls the token
    int32_t isCurrent = 0;     // 1 on the token the pages work on
    int32_t certListStale = 1; // 1: the certificate page must read the token again
    std::string readerName;    // key of events, compared byte-wise
    std::string label;
    std::array<uint8_t, TK_DEVINFO_LEN> devInfo{}; // filled only by RefreshDeviceInfo
    std::string serialHex;
};

} // namespace kx
