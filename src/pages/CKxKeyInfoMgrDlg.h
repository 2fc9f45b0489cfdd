// The device information page (first page of the main window). For now an empty
// page with its heading; the page's content replaces this class.
#pragma once

#include <QWidget>

#include <cstdint>

namespace kx {

class CKxKeyInfoMgrDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 137;

    explicit CKxKeyInfoMgrDlg(QWidget* parent = nullptr);

    // The show-window notification: the page reads the current token afresh
    // whatever the flag says.
    virtual void OnShowWindow(bool show, uint32_t status);
};

} // namespace kx
