// String tables: entries per language, absent entries, and agreement between
// the tables and the code that reads them.
#include "text/StringTable.h"
#include "support/ScopedTextOverride.h"
#include "text/TextLookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using kx::LangChinese;
using kx::LangEnglish;
using kx::LangKorean;

struct TextCase {
    uint32_t id;
    uint16_t language;
    const char* text; // nullptr: the table has no such entry
};

// Texts quoted by the program's users and by the other parts of the program,
// typos and doubled blanks included; build-time values per table.
const TextCase kTexts[] = {
    {14017, LangEnglish, "User pin  must between 1 and 63 characters"},
    {13202, LangEnglish, "PIN con't be empty!"},
    {13005, LangEnglish, "Assuer pin"},
    {12105, LangEnglish, "Persanal exchange file-PKCS #12(*.pfx)|*.pfx|PKCS #12(*.p12)|*.p12||"},
    {16009, LangEnglish, "Your cert will overdue after %d days,  Please renew"},
    {16507, LangEnglish, "Len of User pin must between %d-%d"},
    {10016, LangEnglish, "You will can't use Usbkey service if you quit!"},
    {13200, LangEnglish, "Marlo manage tool"},
    {10019, LangEnglish, "Marlo Manager Tool"},
    {101, LangEnglish, "&About KxManager..."},
    {16999, LangEnglish, "Marlo Cryptographic Service Provider"},
    {102, LangKorean, "Marlo Cryptographic Service Provider"},
    {102, LangChinese, "Corvan Cryptographic Service Provider 20203"},
    // No companion program is named on Linux: the tables' Windows programs could
    // never start here.
    {106, LangEnglish, ""},
    {106, LangKorean, ""},
    {106, LangChinese, ""},
    {65535, LangEnglish, "00001"},
    {65535, LangKorean, "00001"},
    {65535, LangChinese, "20203"},
    {65531, LangEnglish, "libtkmw_a.so"},
    {65531, LangKorean, "libtkmw_a.so"},
    {65531, LangChinese, "libtkmw_b.so"},
    {65529, LangChinese, "0"},
    {65529, LangEnglish, nullptr},
    {65529, LangKorean, nullptr},
    {200, LangChinese, "10"},
    {40004, LangKorean, "16"},
    {40005, LangChinese, "2"},
    {16011, LangEnglish, nullptr},
    {16011, LangKorean, nullptr},
    {16011, LangChinese, nullptr},
    {16012, LangEnglish, nullptr},
    {16013, LangKorean, nullptr},
    {13107, LangEnglish, nullptr},
    {13107, LangKorean, nullptr},
    {1, LangEnglish, nullptr},
    {65535, 1031, nullptr}, // a language without a table
};

// find and LoadText must agree on every row. A present entry gives the same text through both. An
// absent one gives no value from find and "" from LoadText, so LoadText alone cannot tell an
// absent entry from an empty one such as id 106.
TEST(StringTable, EntriesPerLanguage) {
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " language " << c.language);
        const auto entry = kx::StringTable::find(c.id, c.language);
        if (c.text) {
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(*entry, c.text);
            EXPECT_EQ(kx::LoadText(c.id, c.language), c.text);
        } else {
            EXPECT_FALSE(entry.has_value());
            EXPECT_EQ(kx::LoadText(c.id, c.language), "");
        }
    }
}

// 13107 is expected only in the Chinese table. The Chinese 16010, 16012 and 16013 each take a %d,
// while the English 16010 takes no argument.
TEST(StringTable, ChineseOnlyTextsAreThereAndFormatted) {
    EXPECT_FALSE(kx::LoadText(13107, LangChinese).empty());
    for (uint32_t id : {16010u, 16012u, 16013u})
        EXPECT_NE(kx::LoadText(id, LangChinese).find("%d"), std::string::npos) << id;
    EXPECT_EQ(kx::LoadText(16010, LangEnglish).find('%'), std::string::npos);
}

// For these ids each translation must be present and must differ from the English text.
TEST(StringTable, TranslationsDifferFromEnglishWhereTheyShould) {
    for (uint32_t id : {201u, 202u, 10001u, 13200u, 16501u, 16999u})
        for (uint16_t language : {LangKorean, LangChinese}) {
            const std::string text = kx::LoadText(id, language);
            EXPECT_FALSE(text.empty()) << id << "/" << language;
            EXPECT_NE(text, kx::LoadText(id, LangEnglish)) << id << "/" << language;
        }
}

// Counts the conversions a printf-style format consumes ("%%" consumes none).
std::string conversions(const std::string& text) {
    // Returns the conversion letters in order. After each '%' it skips flags, width, precision and
    // the l and h length letters, then records the next character. "%%" records nothing, because i
    // jumps to the second '%'. A trailing '%' records nothing either. For example, "%-3d and
    // %ld%%" gives "dd".
    std::string kinds;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        size_t j = i + 1;
        while (j < text.size() &&
               std::string("-+ #0123456789.lh").find(text[j]) != std::string::npos)
            ++j;
        if (j < text.size() && text[j] != '%')
            kinds += text[j];
        i = j;
    }
    return kinds;
}

// A translation that takes other arguments than its English text would read
// arguments the caller never passed.
TEST(StringTable, TranslationsTakeTheSameArguments) {
    // For every English id, the sequence of letters, order included, must match in each
    // translation that exists. Missing translations are skipped, and Chinese 16010 is the only
    // exemption.
    for (uint32_t id : kx::StringTable::ids(LangEnglish)) {
        const std::string english = conversions(kx::LoadText(id, LangEnglish));
        for (uint16_t language : {LangKorean, LangChinese}) {
            if (id == 16010 && language == LangChinese)
                continue; // this one alone says how many certificates expired
            const auto entry = kx::StringTable::find(id, language);
            if (entry) {
                EXPECT_EQ(conversions(*entry), english) << "id " << id << " language " << language;
            }
        }
    }
}

// Each table must hold more than 100 ids. Each text must come back unchanged from TruncateUtf8 at
// its own length, so it ends on a complete character, and it must fit within MessageLimit.
TEST(StringTable, EveryTableHoldsWellFormedUtf8) {
    for (uint16_t language : {LangEnglish, LangKorean, LangChinese}) {
        const auto ids = kx::StringTable::ids(language);
        EXPECT_GT(ids.size(), 100u) << language;
        for (uint32_t id : ids) {
            const std::string text = *kx::StringTable::find(id, language);
            EXPECT_EQ(kx::TruncateUtf8(text, text.size()), text);
            EXPECT_LE(text.size(), kx::MessageLimit) << id;
        }
    }
}

// LoadText with one argument uses the current UI language. An empty-string override hides 65535 in
// every language. A nested nullopt override limited to Chinese removes only the Chinese entry.
// Closing both restores "20203".
TEST(StringTable, CurrentLanguageAndOverride) {
    const uint16_t saved = kx::UiLanguage();
    kx::SetUiLanguage(LangChinese);
    EXPECT_EQ(kx::LoadText(65535), "20203");
    kx::SetUiLanguage(LangKorean);
    EXPECT_EQ(kx::LoadText(65535), "00001");
    {
        kxtest::ScopedTextOverride empty(65535, std::string());
        EXPECT_EQ(kx::LoadText(65535), "");
        {
            kxtest::ScopedTextOverride chineseOnly(65535, std::nullopt, LangChinese);
            EXPECT_FALSE(kx::StringTable::find(65535, LangChinese).has_value());
            EXPECT_EQ(kx::LoadText(65535, LangEnglish), "");
        }
        EXPECT_EQ(kx::LoadText(65535, LangChinese), "");
    }
    EXPECT_EQ(kx::LoadText(65535, LangChinese), "20203");
    kx::SetUiLanguage(saved);
}

// Every id the program names (in text/TextIds.h, or as a literal in a lookup)
// must exist in the English table, apart from the ids absent there on purpose.
TEST(StringTable, IdsUsedInSourcesExistInEnglish) {
    // These are the ids the kTexts table expects to be absent from English.
    const std::set<uint32_t> absentOnPurpose = {13107, 16011, 16012, 16013, 65529};
    // call matches a lookup whose first argument is a decimal literal followed by ',' or ')'.
    // Group 2 holds the id. Lookups through named constants are covered instead by named, which
    // matches "constexpr uint32_t Name = digits;".
    const std::regex call(R"((LookupText|LoadText|LookupNumber)\s*\(\s*([0-9]+)\s*[,)])");
    const std::regex named(R"((constexpr uint32_t)\s+\w+\s*=\s*([0-9]+)\s*;)");
    std::set<uint32_t> missing;
    size_t seen = 0;
    // KX_SOURCE_DIR comes from the build. Every .cpp and .h file beneath it is read whole.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KX_SOURCE_DIR)) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".h")
            continue;
        std::ifstream file(entry.path());
        std::stringstream content;
        content << file.rdbuf();
        const std::string text = content.str();
        // Only files named TextIds.h are scanned with named; all others are scanned with call.
        const bool idHeader = entry.path().filename() == "TextIds.h";
        for (auto it = std::sregex_iterator(text.begin(), text.end(), idHeader ? named : call);
             it != std::sregex_iterator(); ++it) {
            const uint32_t id = static_cast<uint32_t>(std::stoul((*it)[2].str()));
            ++seen;
            if (!absentOnPurpose.count(id) && !kx::StringTable::find(id, LangEnglish))
                missing.insert(id);
        }
    }
    // At least one match must be seen, so a scan of the wrong directory cannot pass by finding
    // nothing.
    EXPECT_GT(seen, 0u);
    std::string list;
    for (uint32_t id : missing)
        list += std::to_string(id) + " ";
    EXPECT_TRUE(missing.empty()) << "ids missing from the English table: " << list;
}

} // namespace
