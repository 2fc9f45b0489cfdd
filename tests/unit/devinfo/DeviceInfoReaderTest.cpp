// The device information reads against a middleware table of our own: answers
// that fill every byte of a buffer without a terminator, missing entries, and
// the single repetition of a label write after the PIN question.
#include "monitor/DeviceInfoReader.h"
#include "support/FakeTable.h"
#include "support/ScopedNumericLocale.h"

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
};

// Fills `capacity` bytes with `text` repeated, no terminator anywhere.
void fillWithout0(char* out, size_t capacity, const std::string& text) {
    for (size_t i = 0; i < capacity; ++i)
        out[i] = text[i % text.size()];
}

TK_RV failSerial(TK_HANDLE, char*) {
    return TK_ERR_GENERAL;
}

// A token whose answers fill every byte of the buffers and report figures far
// beyond them, as the script says.
class DeviceInfoReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Script& s = m_script;
        m_fake.EnumApplication = [&s](TK_HANDLE, char* names, uint32_t* size, uint32_t* count) {
            fillWithout0(names, *size, s.applicationName);
            *size = 0xFFFFFFFFu; // a length far beyond the buffer
            *count = 7;
            return TK_RV{TK_OK};
        };
        m_fake.OpenApplication = [&s](TK_HANDLE, const char* name, TK_HANDLE* app) {
            s.openedNameLength = std::strlen(name);
            *app = 2;
            return TK_RV{TK_OK};
        };
        m_fake.ReadLabel = [&s](TK_HANDLE, char* label, uint32_t* length) {
            fillWithout0(label, TK_TEXT_BUFFER, s.label);
            *length = 100000;
            return TK_RV{TK_OK};
        };
        m_fake.GetSerial = [&s](TK_HANDLE, char* serial) {
            fillWithout0(serial, TK_TEXT_BUFFER, s.serial);
            return TK_RV{TK_OK};
        };
        m_fake.GetHWSerial = [](TK_HANDLE, uint8_t* serial) {
            // More than the 8 bytes the contract promises: only 8 are shown.
            for (uint8_t i = 0; i < 12; ++i)
                serial[i] = static_cast<uint8_t>(0xA0 + i);
            return TK_RV{TK_OK};
        };
        m_fake.GetDevType = [](TK_HANDLE, uint32_t* type) {
            *type = 0xFFFFFFFFu;
            return TK_RV{TK_OK};
        };
        auto hugeSize = [](TK_HANDLE, uint32_t* size) {
            *size = 0xFFFFFFFFu;
            return TK_RV{TK_OK};
        };
        m_fake.GetTotalSize = hugeSize;
        m_fake.GetFreeSize = hugeSize;
        m_fake.WriteLabel = [&s](TK_HANDLE, const char*) {
            const size_t call = s.writes++;
            return call < s.writeAnswers.size() ? s.writeAnswers[call] : TK_RV{TK_OK};
        };
    }

    FunctionTable hostileTable() const { return m_fake.table(); }

    Script m_script;
    kxtest::FakeTable m_fake;
};

TEST_F(DeviceInfoReaderTest, UnterminatedAnswersStayWithinTheirBuffers) {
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
        m_script = Script{};
        m_script.applicationName = "APP";
        m_script.label = c.pattern;
        m_script.serial = c.pattern;
        FunctionTable table = hostileTable();
        DeviceInfo info;
        DeviceInfoReader(table).read(1, info);
        EXPECT_EQ(info.label, c.expected);
        EXPECT_EQ(info.serialText, c.expected);
        EXPECT_EQ(m_script.openedNameLength, 256u);
        EXPECT_EQ(info.typeCode, 0xFFFFFFFFu);
        EXPECT_EQ(info.totalSizeText, "4294967295.000KB");
        EXPECT_EQ(info.freeSizeText, "4194303.999KB");
    }
}

// Sizes are written the program's own way, with a point, whatever the numeric
// locale of the user's desktop says.
TEST_F(DeviceInfoReaderTest, SizesKeepTheirPointInACommaLocale) {
    kxtest::ScopedNumericLocale comma("de_DE");
    if (!comma.active())
        GTEST_SKIP() << comma.reason();
    m_script.applicationName = "APP";
    m_script.label = "L";
    m_script.serial = "S";
    m_fake.GetTotalSize = [](TK_HANDLE, uint32_t* size) {
        *size = 2048;
        return TK_RV{TK_OK};
    };
    m_fake.GetFreeSize = [](TK_HANDLE, uint32_t* size) {
        *size = 1536; // bytes: 1.5 KB
        return TK_RV{TK_OK};
    };
    FunctionTable table = hostileTable();
    DeviceInfo info;
    DeviceInfoReader(table).read(1, info);
    EXPECT_EQ(info.totalSizeText, "2048.000KB");
    EXPECT_EQ(info.freeSizeText, "1.500KB");
}

TEST_F(DeviceInfoReaderTest, HardwareSerialShowsItsFirstEightBytes) {
    m_script = Script{};
    m_script.applicationName = "APP";
    m_script.label = "L";
    FunctionTable table = hostileTable();
    table.TK_GetSerial = failSerial;
    DeviceInfo info;
    DeviceInfoReader(table).read(1, info);
    EXPECT_EQ(info.serialText, "A0A1A2A3A4A5A6A7");
}

TEST_F(DeviceInfoReaderTest, MissingEntriesReadAsFailures) {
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

TEST_F(DeviceInfoReaderTest, PinDemandIsAskedOnceAndTheWriteRepeatedOnce) {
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
        m_script = Script{};
        m_script.writeAnswers = c.answers;
        FunctionTable table = hostileTable();
        int prompts = 0;
        const Result result = DeviceInfoReader(table).rename(1, "New label", [&] {
            ++prompts;
            return c.promptSays;
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(m_script.writes, c.writes);
        EXPECT_EQ(prompts, c.prompts);
    }
}

} // namespace
