// The main window: token list and prompt, refreshed on device events; a second
// start brings it forward.
#include "app/CKxManagerDlg.h"

#include "app/CKxManagerApp.h"
#include "app/Texts.h"
#include "monitor/DeviceMonitor.h"
#include "platform/BusMessageEvent.h"
#include "platform/MessageBus.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace kx {

CKxManagerDlg::CKxManagerDlg(QWidget* parent)
    : QDialog(parent), m_tokenList(new QListWidget(this)), m_promptLabel(new QLabel(this)) {
    m_tokenList->setObjectName("tokenList");
    m_promptLabel->setObjectName("promptLabel");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tokenList);
    layout->addWidget(m_promptLabel);
    setWindowTitle(QString::fromStdString(LookupText(10019)));
    m_promptLabel->setText(QString::fromStdString(LookupText(10001)));
    MessageBus::AddReceiver(this);
    fillTokenList();
}

CKxManagerDlg::~CKxManagerDlg() {
    MessageBus::RemoveReceiver(this);
}

void CKxManagerDlg::fillTokenList() {
    m_tokenList->clear();
    for (const DeviceRecord& record : GetDeviceMonitor(this).Devices()) {
        m_tokenList->addItem(QString::fromStdString(record.label));
    }
    if (m_tokenList->count() == 0) {
        m_promptLabel->setText(QString::fromStdString(LookupText(16313)));
    }
}

bool CKxManagerDlg::event(QEvent* e) {
    if (e->type() == BusMessageEvent::eventType()) {
        const auto* message = static_cast<const BusMessageEvent*>(e);
        if (message->message() == ActivationMessage()) {
            showNormal();
            raise();
            activateWindow();
        } else if (message->message() == DeviceEventMessage()) {
            fillTokenList();
        }
        return true;
    }
    return QDialog::event(e);
}

} // namespace kx
