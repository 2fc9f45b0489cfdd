// The certificate page.
#include "pages/CKxCertMgrDlg.h"

#include "cert/ContainerWalk.h"
#include "controls/ListFont.h"
#include "controls/ListTable.h"
#include "controls/MessageBoxes.h"
#include "monitor/DeviceMonitor.h"
#include "pages/CKxVerifyPinMgrDlg.h"
#include "pages/CertViewerDlg.h"
#include "pages/PfxImportCommand.h"
#include "pages/WebAddressOpener.h"
#include "text/Settings.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "token/TokenApi.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kx {

namespace {

// Logging category of this page; warnings are on by default.
Q_LOGGING_CATEGORY(lcCertPage, "kx.ui", QtWarningMsg)

// The application line of the detail box, the same in every language.
constexpr const char* kApplicationPrefix = "\xE5\xBA\x94\xE7\x94\xA8\xE5\x90\x8D\xE7\xA7\xB0\xEF"
                                           "\xBC\x9A"; // 应用名称：

// Sets the object name and control id and returns the widget, so each member is named within the
// initializer list.
template <typename W> W* named(W* widget, const char* name, int controlId) {
    widget->setObjectName(QLatin1String(name));
    widget->setProperty("controlId", controlId);
    return widget;
}

QString qtText(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

// ShortcutOverride is matched as well as KeyPress, so these keys are caught before any shortcut
// acts on them.
bool isEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

} // namespace

CKxCertMgrDlg::CKxCertMgrDlg(DeviceMonitor& monitor, FunctionTable& table, QWidget* parent)
    : QWidget(parent), m_monitor(monitor), m_table(table),
      m_heading(named(new QLabel(this), "certHeading", IDC_HEADING)),
      m_group(named(new QGroupBox(this), "certGroup", IDC_GROUP)),
      m_list(named(new QTableWidget(this), "certList", IDC_LIST)),
      m_detail(named(new QPlainTextEdit(this), "certDetail", IDC_DETAIL)),
      m_view(named(new QPushButton(this), "certViewButton", IDC_VIEW)),
      m_import(named(new QPushButton(this), "certImportButton", IDC_IMPORT)),
      m_delete(named(new QPushButton(this), "certDeleteButton", IDC_DELETE)),
      m_download(named(new QPushButton(this), "certDownloadButton", IDC_DOWNLOAD)) {
    setObjectName(QStringLiteral("certPage"));
    setProperty("controlId", IDD);

    m_heading->setText(qtText(textid::CertHeading));
    m_group->setTitle(qtText(textid::CertHeading));
    m_view->setText(qtText(textid::CertView));
    m_import->setText(qtText(textid::CertImport));
    m_delete->setText(qtText(textid::CertDelete));
    m_download->setText(qtText(textid::CertDownload));
    // No button is default or auto-default, so Enter does not press any of them.
    for (QPushButton* button : {m_view, m_import, m_delete, m_download}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // Only View is shown; the other commands stay reachable through their
    // handlers, and Import also through its button when KX_SHOW_IMPORT=1.
    m_import->setVisible(ImportCommandShown());
    m_delete->hide();
    m_download->hide();

    SetListFontWhenShown(m_list);
    // A table, not a tree view (see ListTable.h): the page fills the list again
    // when the token changes.
    SetUpListTable(*m_list,
                   {qtText(textid::CertTypeColumn), qtText(textid::CertSubjectColumn),
                    qtText(textid::CertIssuerColumn), qtText(textid::CertFromColumn),
                    qtText(textid::CertToColumn)},
                   {70, 70, 70, 100, 100}, 20);
    m_detail->setReadOnly(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* button : {m_import, m_delete, m_download, m_view})
        buttons->addWidget(button);
    auto* groupLayout = new QVBoxLayout(m_group);
    groupLayout->addWidget(m_list, 3);
    groupLayout->addWidget(m_detail, 1);
    groupLayout->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_heading);
    layout->addWidget(m_group, 1);

    // The filter goes on the page and on every child that exists at this point; widgets created
    // later are not filtered.
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    // m_filling mutes the notices while the table is rebuilt; only a real change of row updates
    // the detail box.
    connect(m_list, &QTableWidget::currentCellChanged, this,
            [this](int currentRow, int, int previousRow, int) {
                if (!m_filling && currentRow >= 0 && currentRow != previousRow)
                    onSelectionNotice(currentRow);
            });
    connect(m_view, &QPushButton::clicked, this, [this] { OnView(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_download, &QPushButton::clicked, this, [this] { OnDownload(); });
    connect(m_import, &QPushButton::clicked, this, [this] { OnImport(); });
}

bool CKxCertMgrDlg::eventFilter(QObject* watched, QEvent* event) {
    // Enter and Escape are swallowed in the page and its children: returning true stops them, so
    // no parent acts on them.
    if (isEnterOrEscape(event)) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CKxCertMgrDlg::setDetail(const std::string& text) {
    m_detail->setPlainText(QString::fromStdString(text));
}

void CKxCertMgrDlg::OnShowWindow(bool, uint32_t) {
    const TK_HANDLE previous = m_pageDevice;
    m_pageDevice = m_monitor.CurrentDevice();
    // Without a token the list is emptied under m_filling, View is disabled and the detail shows
    // the no-device text.
    if (m_pageDevice == 0) {
        m_filling = true;
        m_list->setRowCount(0);
        m_filling = false;
        m_view->setEnabled(false);
        setDetail(LookupText(textid::NoDevice));
        return;
    }
    m_view->setEnabled(true);
    // The kept list is reused only when the same nonzero device is shown again and the monitor has
    // not marked the list stale. A first show, a new device or a stale list reads the token and
    // clears the stale mark.
    if (previous != 0 && previous == m_pageDevice && !m_monitor.IsCertListStale()) {
        RefreshCertPage(false, m_pageDevice);
    } else {
        RefreshCertPage(true, m_pageDevice);
        m_monitor.SetCertListStale(false);
    }
    UpdateSelection();
}

int CKxCertMgrDlg::RefreshCertPage(bool reload, TK_HANDLE device) {
    if (reload) {
        m_certList.clear();
        // A return other than 1 is only logged; the rows below show whatever m_certList holds.
        if (LoadDeviceCerts(m_table, device, m_certList) != 1)
            qCWarning(lcCertPage, "certificate walk stopped early: a container list was longer "
                                  "than its count");
    }
    m_filling = true;
    // Setting the count to 0 first drops every old item before the new rows are filled.
    m_list->setRowCount(0);
    m_list->setRowCount(static_cast<int>(m_certList.size()));
    int row = 0;
    for (const CertRecord& record : m_certList) {
        m_list->setItem(
            row, 0,
            ListCell(qtText(record.keyKind == kKeyKindSignature ? textid::SignCert
                                                                : textid::ExchangeCert)));
        m_list->setItem(row, 1, ListCell(QString::fromStdString(record.details.subjectName)));
        m_list->setItem(row, 2, ListCell(QString::fromStdString(record.details.issuerName)));
        m_list->setItem(row, 3, ListCell(QString::fromStdString(record.details.validFrom)));
        m_list->setItem(row, 4, ListCell(QString::fromStdString(record.details.validTo)));
        ++row;
    }
    m_filling = false;
    std::string address;
    // The second web address opens only after a reload that found no certificates, and only when
    // that address is configured.
    if (m_certList.empty() && reload && SecondWebAddress(address))
        OpenWebAddress(address);
    // The result is always 1.
    return 1;
}

void CKxCertMgrDlg::UpdateSelection() {
    // The selection survives a refill while it is in range. With three records, a stored index of
    // 3 (or kNoSelection) clears it, and the detail asks the user to select a certificate.
    if (m_selectedIndex < m_certList.size()) {
        SelectListRow(*m_list, static_cast<int>(m_selectedIndex));
        // The list raises no notice for a row that was current already.
        onSelectionNotice(static_cast<int>(m_selectedIndex));
        return;
    }
    m_selectedIndex = kNoSelection;
    setDetail(LookupText(m_certList.empty() ? textid::NoCertOnToken : textid::SelectCert));
    m_delete->setEnabled(false);
    m_view->setEnabled(false);
}

void CKxCertMgrDlg::onSelectionNotice(int index) {
    // The index is stored before the range check; a negative row turns into a large unsigned
    // value, which later range checks treat as no selection.
    m_selectedIndex = static_cast<uint32_t>(index);
    if (index < 0 || static_cast<size_t>(index) >= m_certList.size())
        return;
    const CertRecord& record = m_certList[static_cast<size_t>(index)];
    // Detail text: the fixed prefix with the application name, a blank line, then the container
    // caption with the container name.
    setDetail(std::string(kApplicationPrefix) + record.applicationName + "\n\n" +
              LookupText(textid::ContainerNameCaption) + record.containerName);
    m_delete->setEnabled(true);
    m_view->setEnabled(true);
}

void CKxCertMgrDlg::ResetCertPage() {
    m_certList.clear();
    m_pageDevice = 0;
}

void CKxCertMgrDlg::OnView() {
    if (m_selectedIndex >= m_certList.size()) {
        ShowMessageAsync(this, LookupText(textid::SelectCert));
        return;
    }
    const CertRecord record = m_certList[m_selectedIndex];
    const TokenApi api(m_table);
    TK_HANDLE app = 0;
    if (api.OpenApplication(m_pageDevice, record.applicationName.c_str(), &app) != TK_OK)
        qCWarning(lcCertPage, "View: application '%s' not opened", record.applicationName.c_str());
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    // Two calls: the first asks the length, the second reads that many bytes into the buffer.
    bool read = ReadContainerCert(m_table, app, record.containerName,
                                  static_cast<uint32_t>(record.keyKind), nullptr, length) == 0;
    if (read) {
        bytes.resize(length);
        read = ReadContainerCert(m_table, app, record.containerName,
                                 static_cast<uint32_t>(record.keyKind), bytes.data(), length) == 0;
    }
    // The application is closed before either result is acted on, so no handle stays open on the
    // return paths below.
    if (app)
        api.CloseApplication(app);
    if (!read) {
        qCWarning(lcCertPage, "View: the certificate of '%s' could not be read",
                  record.containerName.c_str());
        return;
    }
    const CertViewContext context{record.applicationName, record.containerName, record.keyKind};
    if (ShowCertificate(bytes.data(), length, LookupText(textid::CertTitle), this, &context) != 0)
        qCWarning(lcCertPage, "View: the certificate of '%s' does not decode",
                  record.containerName.c_str());
}

void CKxCertMgrDlg::OnDelete() {
    if (m_selectedIndex >= m_certList.size()) {
        ShowMessageAsync(this, LookupText(textid::SelectCert));
        return;
    }
    const CertRecord record = m_certList[m_selectedIndex];
    const TokenApi api(m_table);
    const TK_HANDLE device = m_pageDevice;
    const auto kind = static_cast<uint32_t>(record.keyKind);
    // The delete is tried first without a PIN. On NEED_USER_PIN there is one prompt and one retry,
    // and a failed retry shows the delete-failed text. Any other first failure shows the general
    // error.
    TK_RV rv = api.DeleteCert(device, record.containerName.c_str(), kind);
    if (rv == TK_ERR_NEED_USER_PIN) {
        if (!PromptVerifyUserPin(m_table, device, textid::VerifyPinWrong,
                                 10000000u + textid::VerifyPinWrong, this))
            return;
        rv = api.DeleteCert(device, record.containerName.c_str(), kind);
        if (rv != TK_OK) {
            ShowTransientMessage(LookupText(textid::CertDeleteFailed), this);
            return;
        }
    } else if (rv != TK_OK) {
        ShowTransientMessage(LookupText(textid::GeneralError), this);
        return;
    }

    uint32_t flags = 0;
    // The container itself is deleted only when its flags can be read and come back as 0.
    if (api.GetContainerParam(device, record.containerName.c_str(), &flags) == TK_OK && flags == 0)
        api.DeleteContainer(device, record.containerName.c_str());
    m_monitor.ReregisterAll();
    ShowTransientMessage(LookupText(textid::CertDeleted), this);
    // The token may have gone while the message was up; the list is read again
    // below in any case.
    if (m_selectedIndex < m_certList.size())
        m_certList.erase(m_certList.begin() + m_selectedIndex);
    // OnShowWindow picks between the kept list and a reload in the same way as when the page is
    // shown, and then the selection is set again.
    OnShowWindow(false, 0);
    UpdateSelection();
    // The same store steps as after an import, run here in every case and with their results
    // ignored.
    m_monitor.RegisterOtherDevices(device);
    m_monitor.CheckDevice(device);
    m_monitor.RefreshDeviceInfo(device);
}

void CKxCertMgrDlg::OnDownload() {
    std::string address;
    // The result is ignored; an empty address just means there is nothing to open.
    SecondWebAddress(address);
    if (address.empty())
        return;
    OpenWebAddress(address);
}

void CKxCertMgrDlg::OnImport() {
    runPfxImport();
}

void CKxCertMgrDlg::runPfxImport() {
    // When RunPfxImport returns false, the page is left as it was.
    if (!RunPfxImport(this, m_monitor, m_table, m_pageDevice, m_certList))
        return;
    // The token's list is not stale, so the page shows its kept list, now with
    // the new records at the end, without reading the token.
    OnShowWindow(false, 0);
    // repaint() paints at once rather than queuing an update.
    repaint();
}

} // namespace kx
