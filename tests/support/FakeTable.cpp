// The scripted middleware table (see the header).
#include "support/FakeTable.h"

#include <atomic>

namespace kxtest {

namespace {

// Process-wide, so that a monitor thread calling through the table finds it too.
std::atomic<FakeTable*> g_current{nullptr};

template <auto Member, typename Fn> struct Forward;
template <auto Member, typename... Args> struct Forward<Member, TK_RV (*)(Args...)> {
    static TK_RV call(Args... args) {
        FakeTable* fake = FakeTable::current();
        return fake && (fake->*Member) ? (fake->*Member)(args...) : TK_ERR_GENERAL;
    }
};

} // namespace

FakeTable::FakeTable() : m_previous(g_current.load()) {
    g_current = this;
}

FakeTable::~FakeTable() {
    g_current = m_previous;
}

FakeTable* FakeTable::current() {
    return g_current;
}

kx::FunctionTable FakeTable::table() const {
    kx::FunctionTable table;
#define KX_BIND_ENTRY(name)                                                                        \
    if (name)                                                                                      \
        table.TK_##name = &Forward<&FakeTable::name, PFN_TK_##name>::call;
    KX_FAKE_TABLE_ENTRIES(KX_BIND_ENTRY)
#undef KX_BIND_ENTRY
    return table;
}

} // namespace kxtest
