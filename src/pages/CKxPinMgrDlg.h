// The PIN page (third page of the main window). For now an empty page with its
// heading; the page's content replaces this class.
#pragma once

#include <QWidget>

namespace kx {

class CKxPinMgrDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 136;

    explicit CKxPinMgrDlg(QWidget* parent = nullptr);

    // The page's own show and hide: shown, it refreshes itself.
    virtual void showPage(bool show);
};

} // namespace kx
