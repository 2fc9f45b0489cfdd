// The certificate viewer dialog.
#include "pages/CertViewerDlg.h"

#include "cert/CertParser.h"
#include "cert/CertRecord.h"
#include "controls/MessageBoxes.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kx {

namespace {

// Log category for export and decode failures; warnings are shown at its default threshold.
Q_LOGGING_CATEGORY(lcViewer, "kx.ui", QtWarningMsg)

QString qtText(uint32_t id) {
    return QString::fromStdString(LookupText(id));
}

// Converts UTF-8 std::string text to QString.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A read-only line whose text can be selected and copied.
QLineEdit* valueLine(const std::string& text, const char* name, QWidget* parent) {
    auto* line = new QLineEdit(q(text), parent);
    line->setObjectName(QLatin1String(name));
    line->setReadOnly(true);
    // Setting the text put the cursor at the end, so a long value would show only its tail; moving
    // it to 0 shows the start.
    line->setCursorPosition(0);
    return line;
}

} // namespace

// The model is copied into m_model, so the dialog keeps no reference to the caller's model. A null
// context leaves only the four certificate rows on the general tab.
CertViewerDlg::CertViewerDlg(const CertViewModel& model, const std::string& title,
                             const CertViewContext* context, QWidget* parent)
    : QDialog(parent), m_model(model), m_fields(new QTreeWidget(this)),
      m_value(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("certViewer"));
    setWindowTitle(q(title));
    setModal(true);
    resize(560, 520);

    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("certViewerTabs"));

    auto* general = new QWidget(tabs);
    general->setObjectName(QStringLiteral("certGeneralTab"));
    auto* form = new QFormLayout(general);
    form->addRow(qtText(textid::ViewerIssuedTo),
                 valueLine(m_model.issuedTo(), "issuedTo", general));
    form->addRow(qtText(textid::ViewerIssuedBy),
                 valueLine(m_model.issuedBy(), "issuedBy", general));
    form->addRow(qtText(textid::ViewerValidFrom),
                 valueLine(m_model.validFrom(), "validFrom", general));
    form->addRow(qtText(textid::ViewerValidTo), valueLine(m_model.validTo(), "validTo", general));
    if (context) {
        form->addRow(qtText(textid::ViewerApplication),
                     valueLine(context->applicationName, "application", general));
        form->addRow(qtText(textid::ViewerContainer),
                     valueLine(context->containerName, "container", general));
        // Any key kind other than kKeyKindSignature is shown as an exchange certificate.
        const uint32_t kind =
            context->keyKind == kKeyKindSignature ? textid::SignCert : textid::ExchangeCert;
        form->addRow(qtText(textid::ViewerKeyKind),
                     valueLine(LookupText(kind), "keyKind", general));
    }
    tabs->addTab(general, qtText(textid::ViewerGeneral));

    auto* details = new QWidget(tabs);
    details->setObjectName(QStringLiteral("certDetailsTab"));
    m_fields->setObjectName(QStringLiteral("certFields"));
    m_fields->setRootIsDecorated(false);
    m_fields->setColumnCount(2);
    m_fields->setHeaderLabels(
        {qtText(textid::ViewerFieldColumn), qtText(textid::ViewerValueColumn)});
    m_fields->setColumnWidth(0, 190);
    const QString critical = QStringLiteral(" (") + qtText(textid::ViewerCritical) + ")";
    for (const CertViewModel::Detail& detail : m_model.details()) {
        auto* row = new QTreeWidgetItem(m_fields);
        // The field's label text id is ViewerFieldFirst plus the field's enum value, so field 3
        // reads id ViewerFieldFirst+3. The ids must therefore follow the enum's order.
        row->setText(0, qtText(textid::ViewerFieldFirst + static_cast<uint32_t>(detail.field)) +
                            (detail.critical ? critical : QString()));
        // The full value is kept in the UserRole data and the tooltip, while the column shows only
        // the first line; "a\nb" displays as "a".
        QString value = q(detail.value);
        row->setData(1, Qt::UserRole, value);
        row->setText(1, value.section(QLatin1Char('\n'), 0, 0));
        row->setToolTip(1, value);
    }
    m_value->setObjectName(QStringLiteral("certFieldValue"));
    m_value->setReadOnly(true);
    m_value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* detailLayout = new QVBoxLayout(details);
    detailLayout->addWidget(m_fields, 2);
    detailLayout->addWidget(m_value, 1);
    tabs->addTab(details, qtText(textid::ViewerDetails));
    // The signal is connected before the first row is selected, so that selection already fills
    // the value pane. With no rows, nothing is selected and the pane stays empty.
    connect(m_fields, &QTreeWidget::currentItemChanged, this, [this] { showSelectedValue(); });
    if (m_fields->topLevelItemCount() > 0)
        m_fields->setCurrentItem(m_fields->topLevelItem(0));

    auto* buttons = new QDialogButtonBox(this);
    auto* exportButton =
        buttons->addButton(qtText(textid::ViewerExport), QDialogButtonBox::ActionRole);
    exportButton->setObjectName(QStringLiteral("certExportButton"));
    // Close has the reject role, so it fires the box's rejected signal, which closes the dialog.
    auto* close = buttons->addButton(qtText(textid::ViewerClose), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("certCloseButton"));
    connect(exportButton, &QPushButton::clicked, this, [this] { onExport(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
}

// With no current row the value pane is cleared.
void CertViewerDlg::showSelectedValue() {
    QTreeWidgetItem* row = m_fields->currentItem();
    m_value->setPlainText(row ? row->data(1, Qt::UserRole).toString() : QString());
}

bool CertViewerDlg::exportTo(const QString& path, ExportFormat format) const {
    // QSaveFile writes to a temporary file and replaces the target only on commit. Any failure
    // before commit therefore leaves the existing file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcViewer, "export: %s cannot be opened: %s", qPrintable(path),
                  qPrintable(file.errorString()));
        return false;
    }
    QByteArray content;
    if (format == ExportFormat::Pem)
        content = QByteArray::fromStdString(m_model.pem());
    else
        content = QByteArray(reinterpret_cast<const char*>(m_model.der().data()),
                             static_cast<qsizetype>(m_model.der().size()));
    // Empty content counts as a failure, so no empty file is ever committed.
    if (content.isEmpty() || file.write(content) != content.size() || !file.commit()) {
        qCWarning(lcViewer, "export: %s not written: %s", qPrintable(path),
                  qPrintable(file.errorString()));
        return false;
    }
    return true;
}

void CertViewerDlg::onExport() {
    const QString pemFilter = QStringLiteral("PEM (*.pem *.crt)");
    const QString derFilter = QStringLiteral("DER (*.der *.cer)");
    QString chosen;
    // The suggested file name is the "issued to" name with ".pem", and the PEM filter is listed
    // first.
    const QString path = QFileDialog::getSaveFileName(
        this, qtText(textid::ViewerExport), q(m_model.issuedTo()) + QStringLiteral(".pem"),
        pemFilter + QStringLiteral(";;") + derFilter, &chosen);
    if (path.isEmpty())
        return;
    // DER is chosen by its filter or by the extension. "cert.CER" saved under the PEM filter is
    // still written as DER.
    const bool der = chosen == derFilter ||
                     path.endsWith(QStringLiteral(".der"), Qt::CaseInsensitive) ||
                     path.endsWith(QStringLiteral(".cer"), Qt::CaseInsensitive);
    const bool written = exportTo(path, der ? ExportFormat::Der : ExportFormat::Pem);
    // The result is reported without blocking, over the viewer.
    ShowMessageAsync(this,
                     LookupText(written ? textid::ViewerExported : textid::ViewerExportFailed));
}

// Returns -1 without any dialog when load does not give kCertOk. Otherwise it runs the viewer
// modally and returns 0 however it was closed, because exec's result is ignored.
int ShowCertificate(const uint8_t* bytes, uint32_t length, const std::string& title,
                    QWidget* parent, const CertViewContext* context) {
    CertViewModel model;
    const uint32_t status = model.load(bytes, length);
    if (status != kCertOk) {
        qCWarning(lcViewer, "certificate not shown: it does not decode (status 0x%X)", status);
        return -1;
    }
    CertViewerDlg viewer(model, title, context, parent);
    viewer.exec();
    return 0;
}

} // namespace kx
