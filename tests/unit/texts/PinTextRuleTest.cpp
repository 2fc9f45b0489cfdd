// The PIN text rule: verdicts, messages and the configured limits.
#include "text/PinTextRule.h"
#include "support/ScopedTextOverride.h"
#include "text/AsyncMessage.h"
#include "text/Settings.h"
#include "text/TextLookup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using kx::PinTextVerdict;

// One captured message, together with the object it was posted for.
struct Posted {
    QObject* owner;
    std::string text;
};
std::mutex postedMutex;
std::vector<Posted> posted;

// Installed as the async message handler, so messages are recorded instead of shown. Every append
// happens under postedMutex.
void recordMessage(QObject* owner, const std::string& text) {
    std::lock_guard lock(postedMutex);
    posted.push_back({owner, text});
}

class PinTextRule : public testing::Test {
protected:
    // Forces English so that expected texts match, and empties the record. TearDown removes the
    // handler and restores the saved language, so the rest of the test binary is unaffected.
    void SetUp() override {
        m_savedLanguage = kx::UiLanguage();
        kx::SetUiLanguage(kx::LangEnglish);
        posted.clear();
        kx::SetAsyncMessageHandler(&recordMessage);
    }
    void TearDown() override {
        kx::SetAsyncMessageHandler(nullptr);
        kx::SetUiLanguage(m_savedLanguage);
    }
    uint16_t m_savedLanguage = 0;
};

struct PinCase {
    std::string pin;
    PinTextVerdict verdict; // with the limits 2 and 16
};

// Only ASCII letters and digits are accepted in these rows. Blank, tab, punctuation, NUL and
// non-ASCII all give BadCharacter. The 18-byte row shows that a bad character is reported even
// where the byte count is over the maximum.
const PinCase kPins[] = {
    {"", PinTextVerdict::BadLength},
    {"1", PinTextVerdict::BadLength},
    {"12", PinTextVerdict::Acceptable},
    {"abcDEF1234567890", PinTextVerdict::Acceptable}, // 16
    {"abcDEF12345678901", PinTextVerdict::BadLength}, // 17
    {"12 34", PinTextVerdict::BadCharacter},
    {"1234!", PinTextVerdict::BadCharacter},
    {"12-34", PinTextVerdict::BadCharacter},
    {"pässwort", PinTextVerdict::BadCharacter},
    {"비밀번호", PinTextVerdict::BadCharacter},  // 4 characters, 12 bytes
    {"ééééééééé", PinTextVerdict::BadCharacter}, // 9 characters, 18 bytes
    {std::string("12\0"
                 "34",
                 5),
     PinTextVerdict::BadCharacter},
    {"1\t2", PinTextVerdict::BadCharacter},
    {"a b", PinTextVerdict::BadCharacter},
};

TEST_F(PinTextRule, Verdicts) {
    for (const PinCase& c : kPins)
        EXPECT_EQ(kx::EvaluatePinText(c.pin, 2, 16), c.verdict) << "'" << c.pin << "'";
}

// Both outputs start at 99 and must be overwritten with the configured 2 and 16. CheckPinText
// returns the verdict as a bool and posts one message per rejection. A length failure gets the
// length text formatted with the limits; a character failure gets "Invalid userpin".
TEST_F(PinTextRule, DefaultLimitsAndMessages) {
    uint32_t minimum = 99;
    uint32_t maximum = 99;
    kx::PinLengthLimits(minimum, maximum);
    EXPECT_EQ(minimum, 2u);
    EXPECT_EQ(maximum, 16u);

    // This pointer is only compared here. It shows that the owner reaches the handler unchanged.
    QObject* owner = reinterpret_cast<QObject*>(0x1234);
    EXPECT_TRUE(kx::CheckPinText("1234", owner));
    EXPECT_FALSE(kx::CheckPinText("1", owner));
    EXPECT_FALSE(kx::CheckPinText("12345678901234567", owner));
    EXPECT_FALSE(kx::CheckPinText("12 34", owner));
    EXPECT_FALSE(kx::CheckPinText("1234!", owner));
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].text, "Len of User pin must between 2-16");
    EXPECT_EQ(posted[1].text, "Len of User pin must between 2-16");
    EXPECT_EQ(posted[2].text, "Invalid userpin");
    EXPECT_EQ(posted[3].text, "Invalid userpin");
    for (const Posted& p : posted)
        EXPECT_EQ(p.owner, owner);
}

TEST_F(PinTextRule, EmptyMinimumLetsAnEmptyPinPassTheLength) {
    // With text 40005 overridden to empty, the minimum reads as 0. An empty PIN then passes
    // without a message, and only the character failure posts.
    kxtest::ScopedTextOverride noMinimum(40005, std::string());
    uint32_t minimum = 99;
    uint32_t maximum = 0;
    kx::PinLengthLimits(minimum, maximum);
    EXPECT_EQ(minimum, 0u);
    EXPECT_TRUE(kx::CheckPinText("", nullptr));
    EXPECT_FALSE(kx::CheckPinText("a b", nullptr));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Invalid userpin");
}

TEST_F(PinTextRule, MessagesFollowTheLanguage) {
    kx::SetUiLanguage(kx::LangChinese);
    // Limits passed explicitly replace the configured ones in the message. The Chinese text must
    // contain "4-8" yet differ from the English one.
    EXPECT_FALSE(kx::CheckPinText("1", nullptr, 4, 8));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_NE(posted[0].text.find("4-8"), std::string::npos) << posted[0].text;
    EXPECT_NE(posted[0].text, "Len of User pin must between 4-8");
}

TEST_F(PinTextRule, WithoutHandlerTheRuleStillAnswers) {
    // Without a handler CheckPinText still returns false, and nothing is recorded.
    kx::SetAsyncMessageHandler(nullptr);
    EXPECT_FALSE(kx::CheckPinText("!", nullptr));
    EXPECT_TRUE(posted.empty());
}

} // namespace
