// The Import command. The steps themselves are PfxImport's; this file runs the
// dialogs and shows what the steps report.
#include "pages/PfxImportCommand.h"

#include "controls/MessageBoxes.h"
#include "monitor/PfxImport.h"
#include "pages/CKxCertImportConNameDlg.h"
#include "pages/CKxCertImportMgrDlg.h"
#include "pages/CKxVerifyPinMgrDlg.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QtGlobal>

namespace kx {

namespace {

// Box kinds get a message box and Transient kinds a transient message; any other kind shows
// nothing.
void show(const PfxMessage& message, QWidget* page) {
    if (message.kind == PfxMessage::Kind::Box)
        ShowMessageAsync(page, LookupText(message.textId));
    else if (message.kind == PfxMessage::Kind::Transient)
        ShowTransientMessage(LookupText(message.textId), page);
}

} // namespace

bool ImportCommandShown() {
    // An unset or non-numeric variable reads as 0, which keeps the button hidden.
    return qEnvironmentVariableIntValue("KX_SHOW_IMPORT") == 1;
}

bool RunPfxImport(QWidget* page, DeviceMonitor& monitor, FunctionTable& table, TK_HANDLE device,
                  std::vector<CertRecord>& certList) {
    std::string path;
    SecretText password;
    bool customName = false;
    {
        // The dialog lives only in this block: the path and flag are copied out and the password
        // is taken from it before it is destroyed.
        CKxCertImportMgrDlg dialog(page ? page->window() : nullptr);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        path = dialog.filePath();
        password = dialog.takePassword();
        customName = dialog.customName();
    }
    if (path.empty()) {
        ShowMessageAsync(page, LookupText(textid::PfxNoFile));
        return false;
    }
    if (!PfxPasswordFits(password)) {
        ShowMessageAsync(page, LookupText(textid::PfxPasswordTooLong));
        return false;
    }

    PfxImport import(table, device);
    std::string containerName;
    if (customName) {
        // The name dialog gets the token's existing containers along with the file and password.
        CKxCertImportConNameDlg dialog(table, device, import.ListContainers(), path, password,
                                       page ? page->window() : nullptr);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        containerName = dialog.containerName();
    }

    // Import decides whether to call this callback; it asks for the user PIN over the page and
    // returns whether the token accepted it.
    const PfxMessage message = import.Import(path, password, containerName, certList, [&] {
        return PromptVerifyUserPin(table, device, textid::VerifyPinWrong,
                                   10000000u + textid::VerifyPinWrong, page);
    });
    // The password is cleared as soon as the import returns, before any message is shown.
    password.clear();
    show(message, page);
    // Only the success text counts as success; every other report is shown and then false is
    // returned.
    if (message.textId != textid::ImportSucceeded)
        return false;
    // The store is updated only after a successful import.
    PfxImport::UpdateStore(monitor, device);
    return true;
}

} // namespace kx
