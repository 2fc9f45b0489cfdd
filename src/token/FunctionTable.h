// The process-wide table of middleware entries: one pointer per position, bound by
// name from the loaded library, plus the library's module handle.
#pragma once

#include "token/TkApi.h"

#include <string>

namespace kx {

// Positions keep the library's published order. Unnamed positions are raw pointers
// that the loader never binds, except 21 and 23, which carry the certificate delete
// and PKCS #12 write operations of the certificate page.
struct FunctionTable {
    PFN_TK_GetDevType TK_GetDevType = nullptr;               // 1
    PFN_TK_GetHWSerial TK_GetHWSerial = nullptr;             // 2
    PFN_TK_EnumApplication TK_EnumApplication = nullptr;     // 3
    PFN_TK_OpenApplication TK_OpenApplication = nullptr;     // 4
    PFN_TK_CloseApplication TK_CloseApplication = nullptr;   // 5
    PFN_TK_Transmit TK_Transmit = nullptr;                   // 6
    PFN_TK_ReadLabel TK_ReadLabel = nullptr;                 // 7
    PFN_TK_WriteLabel TK_WriteLabel = nullptr;               // 8
    PFN_TK_GetSerial TK_GetSerial = nullptr;                 // 9
    PFN_TK_GetTotalSize TK_GetTotalSize = nullptr;           // 10
    PFN_TK_GetFreeSize TK_GetFreeSize = nullptr;             // 11
    PFN_TK_ListReaders TK_ListReaders = nullptr;             // 12
    PFN_TK_WaitForDevEvent TK_WaitForDevEvent = nullptr;     // 13
    PFN_TK_GetDevState TK_GetDevState = nullptr;             // 14
    PFN_TK_ConnectDev TK_ConnectDev = nullptr;               // 15
    PFN_TK_DisConnectDev TK_DisConnectDev = nullptr;         // 16
    void* position17 = nullptr;                              // 17
    PFN_TK_EnumContainer TK_EnumContainer = nullptr;         // 18
    PFN_TK_GetContainerParam TK_GetContainerParam = nullptr; // 19
    PFN_TK_DeleteContainer TK_DeleteContainer = nullptr;     // 20
    PFN_TK_DeleteCert TK_DeleteCert = nullptr;               // 21
    PFN_TK_ReadCert TK_ReadCert = nullptr;                   // 22
    PFN_TK_WritePfx TK_WritePfx = nullptr;                   // 23
    PFN_TK_VerifyUserPin TK_VerifyUserPin = nullptr;         // 24
    PFN_TK_ChangeUserPin TK_ChangeUserPin = nullptr;         // 25
    void* position26 = nullptr;                              // 26
    void* position27 = nullptr;                              // 27
    PFN_TK_GetDevInfo TK_GetDevInfo = nullptr;               // 28
    PFN_TK_GetPinChangeTag TK_GetPinChangeTag = nullptr;     // 29
    void* position30 = nullptr;                              // 30
    void* position31 = nullptr;                              // 31
    void* position32 = nullptr;                              // 32
    void* position33 = nullptr;                              // 33
    // Extensions, bound by name when the library exports them.
    PFN_TKX_GetCertUri TKX_GetCertUri = nullptr;
    void* module = nullptr; // dlopen handle, null while not loaded
};

// Calls visit(slot, name) for every entry the loader binds by name, in table
// order: the one list of names for binding and for reporting what is missing.
template <typename Visit> void VisitNamedEntries(FunctionTable& t, Visit&& visit) {
    visit(t.TK_GetDevType, "TK_GetDevType");
    visit(t.TK_GetHWSerial, "TK_GetHWSerial");
    visit(t.TK_EnumApplication, "TK_EnumApplication");
    visit(t.TK_OpenApplication, "TK_OpenApplication");
    visit(t.TK_CloseApplication, "TK_CloseApplication");
    visit(t.TK_Transmit, "TK_Transmit");
    visit(t.TK_ReadLabel, "TK_ReadLabel");
    visit(t.TK_WriteLabel, "TK_WriteLabel");
    visit(t.TK_GetSerial, "TK_GetSerial");
    visit(t.TK_GetTotalSize, "TK_GetTotalSize");
    visit(t.TK_GetFreeSize, "TK_GetFreeSize");
    visit(t.TK_ListReaders, "TK_ListReaders");
    visit(t.TK_WaitForDevEvent, "TK_WaitForDevEvent");
    visit(t.TK_GetDevState, "TK_GetDevState");
    visit(t.TK_ConnectDev, "TK_ConnectDev");
    visit(t.TK_DisConnectDev, "TK_DisConnectDev");
    visit(t.TK_EnumContainer, "TK_EnumContainer");
    visit(t.TK_GetContainerParam, "TK_GetContainerParam");
    visit(t.TK_DeleteContainer, "TK_DeleteContainer");
    // The two certificate-page operations sit in otherwise unnamed positions.
    visit(t.TK_DeleteCert, "TK_DeleteCert");
    visit(t.TK_ReadCert, "TK_ReadCert");
    visit(t.TK_WritePfx, "TK_WritePfx");
    visit(t.TK_VerifyUserPin, "TK_VerifyUserPin");
    visit(t.TK_ChangeUserPin, "TK_ChangeUserPin");
    visit(t.TK_GetDevInfo, "TK_GetDevInfo");
    visit(t.TK_GetPinChangeTag, "TK_GetPinChangeTag");
}

class TokenLibrary;

// The library behind the process-wide table (for the set-up check, which asks it
// where it looks and what it found).
TokenLibrary& ProcessTokenLibrary();

// The process-wide table. While the library is not loaded, every call tries to load
// it (file name from string 65531, beside the executable first, then the system
// library directory); the table is returned in every case, with null positions for
// what could not be bound.
FunctionTable& GetFunctionTable();

// The file of the process-wide library, empty while none is loaded.
std::string LoadedLibraryPath();

// Closes the process-wide library and clears its handle and loaded flag; the next
// GetFunctionTable loads it again. At exit the first GetFunctionTable call has the
// library retired instead (TokenLibrary::Retire): after that nothing reloads.
void UnloadFunctionTable();

} // namespace kx
