// The certificate page (second page of the main window). For now an empty page
// with its heading; the page's content replaces this class.
#pragma once

#include <QWidget>

#include <cstdint>

namespace kx {

class CKxCertMgrDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 140;

    explicit CKxCertMgrDlg(QWidget* parent = nullptr);

    // The show-window notification: the page reloads when its token changed or
    // went stale, whatever the flag says.
    virtual void OnShowWindow(bool show, uint32_t status);
    // Drops the list and the device the page showed (a token was removed).
    virtual void ResetCertPage();
};

} // namespace kx
