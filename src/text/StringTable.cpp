// String tables: one JSON file per language (id -> UTF-8 text) in the
// resources, parsed once; the tables never change while the program runs.
#include "text/StringTable.h"

#include "text/TextLookup.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kx {

namespace {

using Table = std::unordered_map<uint32_t, std::string>;

// A missing resource or a document that is not a JSON object gives an empty table rather than an
// error; keys that are not decimals up to 0xFFFF and non-string values are skipped, so
// {"16501":"x","abc":"y","70000":"z"} keeps only 16501.
Table readTable(const char* resourcePath) {
    Table table;
    QFile file(QString::fromLatin1(resourcePath));
    if (!file.open(QIODevice::ReadOnly))
        return table;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        const uint id = it.key().toUInt(&ok);
        if (ok && id <= 0xFFFF && it.value().isString())
            table.emplace(id, it.value().toString().toStdString());
    }
    return table;
}

struct Tables {
    Table english = readTable(":/strings/en.json");
    Table korean = readTable(":/strings/ko.json");
    Table chinese = readTable(":/strings/zh_CN.json");
};

const Tables& tables() {
    // A function-local static, so the three files are parsed once, on first use, and C++ makes
    // that initialization thread-safe.
    static const Tables loaded;
    return loaded;
}

// Only the three language ids have tables; any other value, including 0, gives nullptr.
const Table* tableFor(uint16_t language) {
    switch (language) {
    case LangEnglish:
        return &tables().english;
    case LangKorean:
        return &tables().korean;
    case LangChinese:
        return &tables().chinese;
    default:
        return nullptr;
    }
}

// Overrides are rare (tests only); the counter spares every lookup the lock.
std::mutex overrideMutex;
// Keyed by (language, id); a stored nullopt makes the entry absent, which differs from having no
// override at all.
std::map<std::pair<uint16_t, uint32_t>, std::optional<std::string>> overrides;
// Mirrors overrides.size() and is written under the mutex; reading zero lets find skip the lock.
std::atomic<size_t> overrideCount{0};

} // namespace

std::optional<std::string> StringTable::find(uint32_t id, uint16_t language) {
    if (overrideCount.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(overrideMutex);
        // The exact language is tried first, then 0 for every language; the first hit wins, even a
        // nullopt. With (0, 16501) set to "x", find(16501, 1042) gives "x" unless (1042, 16501) is
        // set too.
        for (uint16_t key : {language, uint16_t(0)}) {
            auto it = overrides.find({key, id});
            if (it != overrides.end())
                return it->second;
        }
    }
    const Table* table = tableFor(language);
    // Overrides for language 0 reach every language, but a lookup for language 0 itself finds no
    // table here.
    if (!table)
        return std::nullopt;
    auto it = table->find(id);
    if (it == table->end())
        return std::nullopt;
    return it->second;
}

bool StringTable::hasLanguage(uint16_t language) {
    return tableFor(language) != nullptr;
}

std::vector<uint32_t> StringTable::ids(uint16_t language) {
    std::vector<uint32_t> result;
    if (const Table* table = tableFor(language)) {
        result.reserve(table->size());
        for (const auto& entry : *table)
            result.push_back(entry.first);
        // The order of an unordered_map is unspecified, hence the sort to give ascending ids.
        std::sort(result.begin(), result.end());
    }
    return result;
}

void StringTable::setOverride(uint32_t id, uint16_t language, std::optional<std::string> text) {
    std::lock_guard lock(overrideMutex);
    // Assignment replaces any earlier override for the same pair.
    overrides[{language, id}] = std::move(text);
    overrideCount.store(overrides.size(), std::memory_order_release);
}

void StringTable::clearOverride(uint32_t id, uint16_t language) {
    std::lock_guard lock(overrideMutex);
    overrides.erase({language, id});
    overrideCount.store(overrides.size(), std::memory_order_release);
}

bool StringTable::currentOverride(uint32_t id, uint16_t language,
                                  std::optional<std::string>& text) {
    std::lock_guard lock(overrideMutex);
    // Looks at the exact pair only, with no fallback to language 0; `text` is left untouched when
    // false is returned.
    auto it = overrides.find({language, id});
    if (it == overrides.end())
        return false;
    text = it->second;
    return true;
}

} // namespace kx
