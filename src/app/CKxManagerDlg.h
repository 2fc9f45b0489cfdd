// The main window, as far as start-up needs it: the list of plugged-in tokens, the
// prompt label, and the reaction to the activation message of a second start.
#pragma once

#include <QDialog>

class QLabel;
class QListWidget;

namespace kx {

class CKxManagerDlg : public QDialog {
public:
    explicit CKxManagerDlg(QWidget* parent = nullptr);
    ~CKxManagerDlg() override;

protected:
    bool event(QEvent* e) override;

private:
    void fillTokenList();

    QListWidget* m_tokenList;
    QLabel* m_promptLabel;
};

} // namespace kx
