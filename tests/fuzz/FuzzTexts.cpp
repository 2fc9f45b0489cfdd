// Table texts nobody checked: a text put over a table entry goes through every
// lookup and the number formatter; the same bytes go through the cuts and the
// readers of middleware buffers.
#include "text/StringTable.h"
#include "text/TextLookup.h"
#include "text/WebAddressRule.h"
#include "token/MiddlewareText.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const std::vector<uint32_t> ids = kx::StringTable::ids(kx::LangEnglish);
    const uint32_t id = ids.empty() ? 1 : ids[in.ConsumeIntegralInRange<size_t>(0, ids.size() - 1)];
    const uint16_t languages[] = {kx::LangEnglish, kx::LangKorean, kx::LangChinese, 0};
    const uint16_t language = in.PickValueInArray(languages);
    const long long a = in.ConsumeIntegral<long long>();
    const long long b = in.ConsumeIntegral<long long>();
    const long long c = in.ConsumeIntegral<long long>();
    const size_t cut = in.ConsumeIntegralInRange<size_t>(0, 600);
    const std::string text = in.ConsumeRemainingBytesAsString();

    kx::StringTable::setOverride(id, language, text);
    kx::SetUiLanguage(language == 0 ? kx::LangEnglish : language);
    const std::string loaded = kx::LoadText(id);
    kx::LookupText(id);
    kx::LookupNumber(id, 10000000u + id);
    kx::FormatNumbers(loaded, {});
    kx::FormatNumbers(loaded, {a});
    kx::FormatNumbers(loaded, {a, b, c});
    kx::StringTable::clearOverride(id, language);

    kx::LeadingDecimal(text);
    kx::TruncateUtf8(text, cut);
    kx::ApplyWebAddressRule(text);
    // A fixed-size middleware buffer holding these bytes, with no NUL of its own.
    std::vector<char> buffer(text.begin(), text.end());
    kx::BufferText(buffer.data(), buffer.size());
    kx::SplitMultiString(buffer.data(), buffer.size(), kx::UnterminatedName::Drop);
    kx::SplitMultiString(buffer.data(), buffer.size(), kx::UnterminatedName::Keep);
    return 0;
}
