// The About box: the tool's title, its name and version, and its copyright.
#pragma once

#include <QDialog>

class QLabel;

namespace kx {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IDD = 100;
    static constexpr int IDC_VERSION_TEXT = 1088;
    static constexpr int IDC_COPYRIGHT_TEXT = 1089;

    explicit CAboutDlg(QWidget* parent = nullptr);

private:
    QLabel* m_version;
    QLabel* m_copyright;
};

} // namespace kx
