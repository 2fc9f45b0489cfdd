// The Import command of the certificate page: the import dialog, the optional
// container-name dialog, the write (with the PIN prompt when the token asks),
// the messages, and the store operations after a success.
#pragma once

#include "cert/CertRecord.h"
#include "token/TkApi.h"

#include <vector>

class QWidget;

namespace kx {

class DeviceMonitor;
struct FunctionTable;

// Whether the page shows its Import button: it is hidden unless the environment
// variable KX_SHOW_IMPORT is 1.
bool ImportCommandShown();

// Runs the command on `device` for `page` (owner of its dialogs and messages).
// New certificates are appended to `certList`. True after a successful import:
// the page then shows its list again.
bool RunPfxImport(QWidget* page, DeviceMonitor& monitor, FunctionTable& table, TK_HANDLE device,
                  std::vector<CertRecord>& certList);

} // namespace kx
