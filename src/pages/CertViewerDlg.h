// The certificate viewer: a modal dialog with a general tab (issued to, issued
// by, validity, the token's application, container and key kind) and a
// details tab (every decoded field, selectable and copyable), and export of
// the certificate to a PEM or DER file.
#pragma once

#include "cert/CertViewModel.h"

#include <QDialog>

#include <cstdint>
#include <string>

class QPlainTextEdit;
class QTreeWidget;

namespace kx {

// Where on the token the shown certificate lives.
struct CertViewContext {
    std::string applicationName;
    std::string containerName;
    int32_t keyKind = 0;
};

class CertViewerDlg : public QDialog {
    Q_OBJECT
public:
    enum class ExportFormat { Pem, Der };

    CertViewerDlg(const CertViewModel& model, const std::string& title,
                  const CertViewContext* context, QWidget* parent = nullptr);

    // Writes the certificate to `path`; false (and nothing left behind) when the
    // file cannot be written.
    bool exportTo(const QString& path, ExportFormat format) const;

private:
    void onExport();
    void showSelectedValue();

    CertViewModel m_model;
    QTreeWidget* m_fields;
    QPlainTextEdit* m_value;
};

// Decodes `bytes` and shows them in the viewer, modally, owned by `parent`.
// -1 when the bytes do not decode (no dialog is shown), else 0 after the
// viewer closed.
int ShowCertificate(const uint8_t* bytes, uint32_t length, const std::string& title,
                    QWidget* parent, const CertViewContext* context = nullptr);

} // namespace kx
