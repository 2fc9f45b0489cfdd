// A middleware function table for tests that script a token's answers without a
// library: each entry is a std::function the test sets (lambdas over the test's own
// state); table() binds the set entries, null stays null. The table's plain
// function pointers reach the fake that is current, from any thread: the one made
// last and still alive.
#pragma once

#include "token/FunctionTable.h"

#include <functional>
#include <type_traits>

namespace kxtest {

#define KX_FAKE_TABLE_ENTRIES(X)                                                                   \
    X(GetDevType)                                                                                  \
    X(GetHWSerial)                                                                                 \
    X(EnumApplication)                                                                             \
    X(OpenApplication)                                                                             \
    X(CloseApplication)                                                                            \
    X(Transmit)                                                                                    \
    X(ReadLabel)                                                                                   \
    X(WriteLabel)                                                                                  \
    X(GetSerial)                                                                                   \
    X(GetTotalSize)                                                                                \
    X(GetFreeSize)                                                                                 \
    X(ListReaders)                                                                                 \
    X(WaitForDevEvent)                                                                             \
    X(GetDevState)                                                                                 \
    X(ConnectDev)                                                                                  \
    X(DisConnectDev)                                                                               \
    X(EnumContainer)                                                                               \
    X(GetContainerParam)                                                                           \
    X(DeleteContainer)                                                                             \
    X(DeleteCert)                                                                                  \
    X(ReadCert)                                                                                    \
    X(WritePfx)                                                                                    \
    X(VerifyUserPin)                                                                               \
    X(ChangeUserPin)                                                                               \
    X(GetDevInfo)                                                                                  \
    X(GetPinChangeTag)

class FakeTable {
public:
    FakeTable();
    ~FakeTable();
    FakeTable(const FakeTable&) = delete;
    FakeTable& operator=(const FakeTable&) = delete;

#define KX_FAKE_ENTRY(name) std::function<std::remove_pointer_t<PFN_TK_##name>> name;
    KX_FAKE_TABLE_ENTRIES(KX_FAKE_ENTRY)
#undef KX_FAKE_ENTRY

    // A table with the entries set so far; it calls this fake while it is current.
    kx::FunctionTable table() const;

    // The current fake, or null.
    static FakeTable* current();

private:
    FakeTable* m_previous;
};

} // namespace kxtest
