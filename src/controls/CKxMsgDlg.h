// The transient message window: one centred line of text in a small
// borderless box, shown for displayMillis by ShowTransientMessage.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QLabel;

class CKxMsgDlg : public QDialog {
public:
    static constexpr int IDD = 159;
    static constexpr int IDC_MESSAGE_TEXT = 1087;
    static constexpr int32_t DefaultDisplayMillis = 2000;

    explicit CKxMsgDlg(QWidget* parent = nullptr);

    // Puts messageText into the label (the data exchange towards the window).
    void exchangeToWindow();

    QLabel* messageLabel() const { return m_label; }

    std::string messageText;
    int32_t displayMillis = DefaultDisplayMillis;

private:
    QLabel* m_label;
};
