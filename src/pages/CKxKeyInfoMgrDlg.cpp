// The device information page.
#include "pages/CKxKeyInfoMgrDlg.h"

#include "controls/MessageBoxes.h"
#include "monitor/DeviceMonitor.h"
#include "pages/CKxVerifyPinMgrDlg.h"
#include "platform/MessageBus.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"

#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kx {

namespace {

QString qtText(const std::string& text) {
    return QString::fromStdString(text);
}

template <typename W> W* named(W* widget, const char* name, int controlId) {
    widget->setObjectName(QLatin1String(name));
    widget->setProperty("controlId", controlId);
    return widget;
}

QLineEdit* valueField(QWidget* parent, const char* name, int controlId) {
    auto* field = named(new QLineEdit(parent), name, controlId);
    field->setReadOnly(true);
    return field;
}

bool isEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

} // namespace

CKxKeyInfoMgrDlg::CKxKeyInfoMgrDlg(DeviceMonitor& monitor, FunctionTable& table, QWidget* parent)
    : QWidget(parent), m_monitor(monitor), m_table(table),
      m_heading(named(new QLabel(this), "keyInfoHeading", IDC_HEADING)),
      m_labelEdit(named(new QLineEdit(this), "labelEdit", IDC_LABEL)),
      m_typeField(valueField(this, "typeField", IDC_TYPE)),
      m_serialField(valueField(this, "serialField", IDC_SERIAL)),
      m_totalSizeField(valueField(this, "totalSizeField", IDC_TOTAL_SIZE)),
      m_freeSizeField(valueField(this, "freeSizeField", IDC_FREE_SIZE)),
      m_manufacturerField(valueField(this, "manufacturerField", IDC_MANUFACTURER)),
      m_modifyButton(named(new QPushButton(this), "modifyButton", IDC_MODIFY)) {
    setObjectName(QStringLiteral("keyInfoPage"));
    setProperty("controlId", IDD);

    m_heading->setText(qtText(LookupText(textid::DeviceHeading)));
    m_modifyButton->setText(qtText(LookupText(textid::Modify)));
    // Inside the main dialog a focused push button would become its default
    // button; Enter must do nothing here.
    m_modifyButton->setAutoDefault(false);
    m_modifyButton->setDefault(false);

    auto* grid = new QGridLayout;
    struct Row {
        const char* captionName;
        int captionId;
        uint32_t captionText;
        QWidget* value;
    };
    const Row rows[] = {
        {"labelCaption", IDC_LABEL_CAPTION, textid::LabelCaption, m_labelEdit},
        {"serialCaption", IDC_SERIAL_CAPTION, textid::SerialCaption, m_serialField},
        {"typeCaption", IDC_TYPE_CAPTION, textid::TypeCaption, m_typeField},
        {"totalSizeCaption", IDC_TOTAL_CAPTION, textid::TotalCaption, m_totalSizeField},
        {"freeSizeCaption", IDC_FREE_CAPTION, textid::FreeCaption, m_freeSizeField},
        {"manufacturerCaption", IDC_MANUFACTURER_CAPTION, textid::ManufacturerCaption,
         m_manufacturerField},
    };
    int line = 0;
    for (const Row& row : rows) {
        auto* caption = named(new QLabel(this), row.captionName, row.captionId);
        caption->setText(qtText(LookupText(row.captionText)));
        caption->setBuddy(row.value);
        grid->addWidget(caption, line, 0);
        grid->addWidget(row.value, line, 1);
        ++line;
    }
    grid->addWidget(m_modifyButton, 0, 2);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_heading);
    layout->addLayout(grid);
    layout->addStretch();

    // Enter and Escape are consumed before any control sees them, so they neither
    // press Modify nor reach the main dialog (where Escape would close it).
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    connect(m_modifyButton, &QPushButton::clicked, this, [this] { OnModify(); });

    // Nothing is known of a token until the first notification.
    setEditing(false);
}

void CKxKeyInfoMgrDlg::OnShowWindow(bool, uint32_t) {
    refresh();
}

void CKxKeyInfoMgrDlg::refresh() {
    DeviceRecord record;
    int index = -1;
    if (!m_monitor.CurrentRecord(record, index)) {
        setEditing(false);
        clearValues();
        return;
    }
    m_deviceHandle = record.handle;
    if (m_deviceHandle == 0)
        return;

    DeviceInfoReader(m_table).read(m_deviceHandle, m_info);

    setEditing(true);
    m_typeField->setText(qtText(DeviceInfoReader::typeName(m_info.typeCode)));
    m_labelEdit->setText(qtText(m_info.label));
    m_totalSizeField->setText(qtText(m_info.totalSizeText));
    m_freeSizeField->setText(qtText(m_info.freeSizeText));
    m_serialField->setText(qtText(m_info.serialText));
    m_manufacturerField->setText(qtText(LookupText(textid::Manufacturer)));
}

void CKxKeyInfoMgrDlg::OnModify() {
    m_labelEditText = m_labelEdit->text().toStdString();
    const std::string renamed = LookupText(textid::Renamed);
    const std::string failed = LookupText(textid::RenameFailed);

    const TK_HANDLE device = m_deviceHandle;
    TK_RV status = TK_OK;
    const auto result = DeviceInfoReader(m_table).rename(
        device, m_labelEditText,
        [this, device] {
            return PromptVerifyUserPin(m_table, device, textid::WrongPin,
                                       10000000u + textid::WrongPin, this);
        },
        &status);
    if (result == DeviceInfoReader::RenameResult::Cancelled)
        return;

    // A token whose label cannot change (PKCS #11) says so instead of "failed".
    std::string message =
        status == TK_ERR_NOT_SUPPORTED ? LookupText(textid::RenameNotSupported) : failed;
    if (result == DeviceInfoReader::RenameResult::Written) {
        // The token got the whole text, but a label is held in a text buffer everywhere
        // it is read back (token list, next refresh): keep what fits, so the list shows
        // what the token gives back.
        const std::string label = TruncateUtf8(m_labelEditText);
        m_monitor.SetCurrentLabel(label);
        m_info.label = label;
        m_labelEdit->setText(qtText(label));
        // Every running manager refreshes its token list, this one included.
        MessageBus::Broadcast(DeviceEventMessage(), 0, 0);
        message = renamed;
    }
    // The page shows its new state while the message keeps it busy.
    repaint();
    ShowTransientMessage(message, this);
}

bool CKxKeyInfoMgrDlg::event(QEvent* event) {
    // The page's own show and hide are its show-window notifications; a hide
    // only counts once the page had been shown (not the hidden start).
    if (event->type() == QEvent::ShowToParent) {
        m_shownToParent = true;
        OnShowWindow(true, 0);
    } else if (event->type() == QEvent::HideToParent && m_shownToParent) {
        m_shownToParent = false;
        OnShowWindow(false, 0);
    }
    return QWidget::event(event);
}

bool CKxKeyInfoMgrDlg::eventFilter(QObject* watched, QEvent* event) {
    if (isEnterOrEscape(event)) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CKxKeyInfoMgrDlg::setEditing(bool enabled) {
    m_modifyButton->setEnabled(enabled);
    m_labelEdit->setEnabled(enabled);
}

void CKxKeyInfoMgrDlg::clearValues() {
    for (QLineEdit* field : {m_labelEdit, m_typeField, m_totalSizeField, m_freeSizeField,
                             m_serialField, m_manufacturerField})
        field->clear();
}

} // namespace kx
