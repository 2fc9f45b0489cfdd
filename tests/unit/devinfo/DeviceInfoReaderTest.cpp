// The device information reads against a middleware table of our own: answers
// that fill every byte of a buffer without a terminator, missing entries, and
// the single repetition of a label write after the PIN question.
#include "monitor/DeviceInfoReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using kx::DeviceInfo;
using kx::DeviceInfoReader;
using kx::FunctionTable;
using Result = kx::DeviceInfoReader::RenameResult;

namespace {

// What the hostile entries write and what they saw.
struct Script {
    std::string applicationName; // bytes written, no terminator added
    std::string label;
    std::string serial;
    std::vector<TK_RV> writeAnswers; // one per TK_WriteLabel call, then TK_OK
    size_t openedNameLength = 0;
    size_t writes = 0;
} g_script;

// Fills `capacity` bytes with `text` repeated, no terminator anywhere.
void fillWithout0(char* out, size_t capacity, const std::string& text) {
    for (size_t i = 0; i < capacity; ++i)
        out[i] = text[i % text.size()];
}

TK_RV enumApps(TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
    fillWithout0(names, *size, g_script.applicationName);
    *size = 0xFFFFFFFFu; // a length far beyond the buffer
    *count = 7;
    return TK_OK;
}
TK_RV openApp(TK_HANDLE, const char* name, TK_HANDLE* app) {
    g_script.openedNameLength = std::strlen(name);
    *app = 2;
    return TK_OK;
}
TK_RV readLabel(TK_HANDLE, char* label, uint32_t* length) {
    fillWithout0(label, TK_TEXT_BUFFER, g_script.label);
    *length = 100000;
    return TK_OK;
}
TK_RV getSerial(TK_HANDLE, char* serial) {
    fillWithout0(serial, TK_TEXT_BUFFER, g_script.serial);
    return TK_OK;
}
TK_RV failSerial(TK_HANDLE, char*) {
    return TK_ERR_GENERAL;
}
TK_RV hwSerial(TK_HANDLE, uint8_t* serial) {
    // More than the 8 bytes the contract promises: only 8 are shown.
    for (uint8_t i = 0; i < 12; ++i)
        serial[i] = static_cast<uint8_t>(0xA0 + i);
    return TK_OK;
}
TK_RV devType(TK_HANDLE, uint32_t* type) {
    *type = 0xFFFFFFFFu;
    return TK_OK;
}
TK_RV hugeSize(TK_HANDLE, uint32_t* size) {
    *size = 0xFFFFFFFFu;
    return TK_OK;
}
TK_RV writeLabel(TK_HANDLE, const char*) {
    const size_t call = g_script.writes++;
    return call < g_script.writeAnswers.size() ? g_script.writeAnswers[call] : TK_OK;
}

FunctionTable hostileTable() {
    FunctionTable table;
    table.TK_EnumApplication = enumApps;
    table.TK_OpenApplication = openApp;
    table.TK_ReadLabel = readLabel;
    table.TK_GetSerial = getSerial;
    table.TK_GetHWSerial = hwSerial;
    table.TK_GetDevType = devType;
    table.TK_GetTotalSize = hugeSize;
    table.TK_GetFreeSize = hugeSize;
    table.TK_WriteLabel = writeLabel;
    return table;
}

TEST(DeviceInfoReader, UnterminatedAnswersStayWithinTheirBuffers) {
    struct Case {
        const char* what;
        std::string pattern;
        std::string expected; // label and serial alike
    };
    const std::string e = "\xC3\xA9"; // two bytes
    const Case cases[] = {
        {"ascii", "A", std::string(259, 'A')},
        // 129 two-byte characters fill 258 bytes; the 130th would end at byte 260.
        {"cut before a split character", e,
         [&] {
             std::string s;
             for (int i = 0; i < 129; ++i)
                 s += e;
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_script = Script{};
        g_script.applicationName = "APP";
        g_script.label = c.pattern;
        g_script.serial = c.pattern;
        FunctionTable table = hostileTable();
        DeviceInfo info;
        DeviceInfoReader(table).read(1, info);
        EXPECT_EQ(info.label, c.expected);
        EXPECT_EQ(info.serialText, c.expected);
        EXPECT_EQ(g_script.openedNameLength, 256u);
        EXPECT_EQ(info.typeCode, 0xFFFFFFFFu);
        EXPECT_EQ(info.totalSizeText, "4294967295.000KB");
        EXPECT_EQ(info.freeSizeText, "4194303.999KB");
    }
}

TEST(DeviceInfoReader, HardwareSerialShowsItsFirstEightBytes) {
    g_script = Script{};
    g_script.applicationName = "APP";
    g_script.label = "L";
    FunctionTable table = hostileTable();
    table.TK_GetSerial = failSerial;
    DeviceInfo info;
    DeviceInfoReader(table).read(1, info);
    EXPECT_EQ(info.serialText, "A0A1A2A3A4A5A6A7");
}

TEST(DeviceInfoReader, MissingEntriesReadAsFailures) {
    FunctionTable empty;
    DeviceInfo info;
    info.label = "old";
    info.serialText = "old";
    info.totalSizeText = "old";
    info.freeSizeText = "old";
    info.typeCode = 3;
    DeviceInfoReader reader(empty);
    reader.read(1, info);
    EXPECT_EQ(info.label, "");
    EXPECT_EQ(info.serialText, "");
    EXPECT_EQ(info.totalSizeText, "");
    EXPECT_EQ(info.freeSizeText, "");
    EXPECT_EQ(info.typeCode, 3u);

    int prompts = 0;
    TK_RV status = 0;
    EXPECT_EQ(reader.rename(
                  1, "x", [&] { return ++prompts, true; }, &status),
              Result::Failed);
    EXPECT_NE(status, TK_OK);
    EXPECT_EQ(prompts, 0);
}

TEST(DeviceInfoReader, PinDemandIsAskedOnceAndTheWriteRepeatedOnce) {
    struct Case {
        const char* what;
        std::vector<TK_RV> answers;
        bool promptSays;
        Result expected;
        size_t writes;
        int prompts;
    };
    const TK_RV pin = TK_ERR_NEED_USER_PIN;
    const Case cases[] = {
        {"written at once", {TK_OK}, true, Result::Written, 1, 0},
        {"refused at once", {TK_ERR_GENERAL}, true, Result::Failed, 1, 0},
        {"PIN verified", {pin, TK_OK}, true, Result::Written, 2, 1},
        {"prompt cancelled", {pin}, false, Result::Cancelled, 1, 1},
        {"still wants the PIN", {pin, pin, pin}, true, Result::Failed, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_script = Script{};
        g_script.writeAnswers = c.answers;
        FunctionTable table = hostileTable();
        int prompts = 0;
        const Result result = DeviceInfoReader(table).rename(1, "New label", [&] {
            ++prompts;
            return c.promptSays;
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(g_script.writes, c.writes);
        EXPECT_EQ(prompts, c.prompts);
    }
}

} // namespace
