// The certificate viewer dialog on the offscreen platform: every field of the
// model on the details tab with its caption, values that can be selected and
// copied, and export to PEM and DER files.
#include "pages/CertViewerDlg.h"

#include "gui/GuiTestSupport.h"
#include "unit/certs/TestCerts.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

using kx::CertViewerDlg;
using kx::CertViewModel;

namespace {

// Reads a DER fixture and loads it; load returns 0 on success. On failure the EXPECT is recorded,
// but the model is still returned, so later checks also run on it.
CertViewModel load(const char* fixture) {
    const std::vector<uint8_t> der = kxtest::ReadFixture(fixture);
    CertViewModel model;
    EXPECT_EQ(model.load(der.data(), static_cast<uint32_t>(der.size())), 0u);
    return model;
}

// The details tab must hold one row per entry of model.details(), in the order given by
// expectedCaptions. Making each row current must put exactly that entry's value into the value
// box.
TEST(CertViewer, DetailsTabListsEveryFieldSelectableAndCopyable) {
    kxtest::guiApplication("cert_viewer_test", kxtest::Broadcasts::ThisProcess);
    const CertViewModel model = load("viewer-rsa-full.der");
    const kx::CertViewContext context{"APP1", "C1", 2};
    CertViewerDlg viewer(model, "Certificate", &context);
    viewer.show();
    auto* fields = viewer.findChild<QTreeWidget*>(QStringLiteral("certFields"));
    auto* value = viewer.findChild<QPlainTextEdit*>(QStringLiteral("certFieldValue"));
    ASSERT_TRUE(fields && value);
    // A mismatch here stops the test before the loop indexes details() by tree row.
    ASSERT_EQ(fields->topLevelItemCount(), static_cast<int>(model.details().size()));
    const std::vector<std::string> expectedCaptions = {"Version",
                                                       "Serial number",
                                                       "Signature algorithm",
                                                       "Issuer",
                                                       "Subject",
                                                       "Valid from",
                                                       "Valid to",
                                                       "Public key algorithm",
                                                       "Public key size",
                                                       "Key usage (critical)",
                                                       "Extended key usage",
                                                       "Subject alternative name",
                                                       "Basic constraints (critical)",
                                                       "Subject key identifier",
                                                       "Authority key identifier",
                                                       "CRL distribution points",
                                                       "Authority information access",
                                                       "Certificate policies",
                                                       "SHA-1 fingerprint",
                                                       "SHA-256 fingerprint"};
    std::vector<std::string> captions;
    for (int i = 0; i < fields->topLevelItemCount(); ++i) {
        captions.push_back(fields->topLevelItem(i)->text(0).toStdString());
        fields->setCurrentItem(fields->topLevelItem(i));
        EXPECT_EQ(value->toPlainText().toStdString(), model.details()[i].value);
    }
    EXPECT_EQ(captions, expectedCaptions);

    // The value box is read-only, and what is selected there can be copied.
    EXPECT_TRUE(value->isReadOnly());
    fields->setCurrentItem(fields->topLevelItem(fields->topLevelItemCount() - 1));
    value->setFocus();
    QTest::keyClick(value, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(value, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              model.value(CertViewModel::Field::Sha256Fingerprint));
}

// A PEM export is checked by parsing it with OpenSSL and re-encoding it to DER. Those bytes, and
// the raw bytes of the DER export, must both equal model.der().
TEST(CertViewer, ExportWritesPemAndDerThatDecodeToTheSameCertificate) {
    kxtest::guiApplication("cert_viewer_test", kxtest::Broadcasts::ThisProcess);
    const CertViewModel model = load("viewer-zh-long.der");
    CertViewerDlg viewer(model, "Certificate", nullptr);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    const QString pemPath = dir.filePath(QStringLiteral("c.pem"));
    ASSERT_TRUE(viewer.exportTo(pemPath, CertViewerDlg::ExportFormat::Pem));
    QFile pemFile(pemPath);
    ASSERT_TRUE(pemFile.open(QIODevice::ReadOnly));
    const QByteArray pem = pemFile.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509* fromPem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(fromPem, nullptr);
    unsigned char* der = nullptr;
    // i2d_X509 allocates the output buffer when der is null, hence the OPENSSL_free below; length
    // is the number of bytes written.
    const int length = i2d_X509(fromPem, &der);
    EXPECT_EQ(std::vector<uint8_t>(der, der + length), model.der());
    OPENSSL_free(der);
    X509_free(fromPem);

    const QString derPath = dir.filePath(QStringLiteral("c.der"));
    ASSERT_TRUE(viewer.exportTo(derPath, CertViewerDlg::ExportFormat::Der));
    QFile derFile(derPath);
    ASSERT_TRUE(derFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = derFile.readAll();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), model.der());

    // A folder that does not exist: refused, nothing left behind.
    const QString missing = dir.filePath(QStringLiteral("no/such/c.pem"));
    EXPECT_FALSE(viewer.exportTo(missing, CertViewerDlg::ExportFormat::Pem));
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

} // namespace
