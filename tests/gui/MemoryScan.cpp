// Scans the process's own memory for a secret.
#include "gui/MemoryScan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kxtest {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// Memory of the scanner's own that must not count: mapped apart from the heap.
struct Page {
    explicit Page(std::size_t size) : size(size) {
        data = static_cast<uint8_t*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Page() {
        explicit_bzero(data, size);
        munmap(data, size);
    }
    bool contains(uintptr_t start, uintptr_t end) const {
        const auto begin = reinterpret_cast<uintptr_t>(data);
        return start < begin + size && end > begin;
    }
    uint8_t* data;
    std::size_t size;
};

// Matches of `needle` that start before `startLimit` and end inside `length`.
std::size_t count(const uint8_t* hay, std::size_t length, std::size_t startLimit,
                  const uint8_t* needle, std::size_t needleLength) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < startLimit && i + needleLength <= length; ++i)
        if (hay[i] == needle[0] && std::memcmp(hay + i, needle, needleLength) == 0)
            ++found;
    return found;
}

} // namespace

ScanResult ScanOwnMemory(const MaskedSecret& secret) {
    ScanResult result;
    const std::size_t n = secret.size();
    Page needles(4096);
    Page buffer(kChunk + 4096);
    uint8_t* narrow = needles.data;
    uint8_t* wide = needles.data + 1024;
    for (std::size_t i = 0; i < n; ++i) {
        narrow[i] = static_cast<uint8_t>(secret.at(i));
        wide[2 * i] = narrow[i];
        wide[2 * i + 1] = 0;
    }

    std::ifstream maps("/proc/self/maps");
    const int mem = open("/proc/self/mem", O_RDONLY);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r')
            continue;
        if (line.find("[vvar") != std::string::npos || needles.contains(start, end) ||
            buffer.contains(start, end))
            continue;
        // Each read reaches past its chunk, so a match across two chunks is
        // found, and counted in the chunk where it starts.
        const std::size_t overlap = 2 * n;
        for (uintptr_t at = start; at < end; at += kChunk) {
            const std::size_t want = std::min<std::size_t>(kChunk + overlap, end - at);
            const ssize_t got = pread(mem, buffer.data, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            const auto size = static_cast<std::size_t>(got);
            const std::size_t startLimit = std::min(size, kChunk);
            result.bytesScanned += startLimit;
            result.narrow += count(buffer.data, size, startLimit, narrow, n);
            result.wide += count(buffer.data, size, startLimit, wide, 2 * n);
        }
    }
    if (mem >= 0)
        close(mem);
    return result;
}

} // namespace kxtest
