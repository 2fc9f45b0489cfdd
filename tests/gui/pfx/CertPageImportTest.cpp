// Import from the certificate page, offscreen, with the virtual token middleware:
// the button shown only on request, the new row at the end of the list with an
// empty application name, and the token's answers shown over the page. The page
// after the import is kept as a picture in the build's artifacts.
#include "pages/CKxCertMgrDlg.h"

#include "controls/CSecureEditEx.h"
#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/PinPromptDriver.h"
#include "monitor/DeviceMonitor.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"
#include "unit/SimHarness.h"
#include "unit/pfx/PfxFixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using kxtest::PfxFixture;
using kxtest::SimHarness;
namespace textid = kx::textid;

namespace {

// Fills the import dialog once it is up and presses OK.
void answerImportDialog(const std::string& path, const std::string& password) {
    // Imports a PKCS #12 file through the certificate page's Import button on a virtual token,
    // then checks the table, the detail text and the captured messages. The import dialog is
    // filled by a polling timer and the PIN prompt by PinPromptDriver. Before each test the
    // fixture builds a token holding one signature container, inserts it into the first reader and
    // readies a DeviceMonitor; after each test it tears these down in reverse order. The timer
    // here lives on the heap and deletes itself once it has found the dialog.
    auto* timer = new QTimer;
    timer->setInterval(5);
    // Polls every 5 ms because the dialog opens inside the button click, which blocks in a modal
    // loop; the timer acts only when the import dialog is the active modal widget, so other
    // dialogs such as the PIN prompt are left alone.
    QObject::connect(timer, &QTimer::timeout, [timer, path, password] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || dialog->objectName() != QLatin1String("certImportDialog"))
            return;
        timer->stop();
        timer->deleteLater();
        dialog->findChild<QLineEdit*>(QStringLiteral("pfxPathEdit"))
            ->setText(QString::fromStdString(path));
        kxtest::typeKeys(dialog->findChild<kx::CSecureEditEx*>(QStringLiteral("pfxPasswordEdit")),
                         password);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("importOkButton")),
                          Qt::LeftButton);
    });
    timer->start();
}

class CertPageImport : public ::testing::Test {
protected:
    void SetUp() override {
        kxtest::guiApplication("pfx_dialogs_test", kxtest::Broadcasts::ThisProcess);
        kx::SetUiLanguage(kx::LangEnglish);
        kxtest::PfxFixtureDir();
        // The token gets PIN 12345678 and a container named Signed taken from user-sig.p12 with
        // password secret, so the page starts with one row.
        m_token = m_sim.makeToken("page.tok", {"--pin", "12345678"});
        ASSERT_EQ(SimHarness::tksim(
                      {"import-p12", m_token, "Signed", PfxFixture("user-sig.p12"), "secret"}),
                  0);
        ASSERT_TRUE(m_sim.insert(m_token, SimHarness::kReader0));
        // The callback ignores notifications; the tests only need the monitor's device list.
        m_monitor =
            std::make_unique<kx::DeviceMonitor>(kx::GetFunctionTable(), [](QObject*, uint32_t) {});
        ASSERT_TRUE(m_monitor->EnsureReady());
    }
    void TearDown() override {
        // The monitor is released before the token is taken out of the reader.
        m_monitor.reset();
        m_sim.remove(SimHarness::kReader0);
    }

    std::unique_ptr<kx::CKxCertMgrDlg> page(bool showImport) {
        // KX_SHOW_IMPORT is read only while the page is being built, so it is cleared right after
        // construction and cannot leak into another test.
        if (showImport)
            setenv("KX_SHOW_IMPORT", "1", 1);
        else
            unsetenv("KX_SHOW_IMPORT");
        auto p = std::make_unique<kx::CKxCertMgrDlg>(*m_monitor, kx::GetFunctionTable());
        unsetenv("KX_SHOW_IMPORT");
        p->resize(640, 420);
        p->show();
        p->OnShowWindow(true, 0); // what the main window's page switch sends
        return p;
    }

    SimHarness m_sim;
    kx::MessageCapture m_capture;
    std::string m_token;
    std::unique_ptr<kx::DeviceMonitor> m_monitor;
};

QStringList row(QTableWidget* list, int index) {
    QStringList out;
    for (int column = 0; column < 5; ++column)
        out << list->item(index, column)->text();
    return out;
}

} // namespace

TEST_F(CertPageImport, ButtonHiddenUnlessAskedFor) {
    for (bool shown : {false, true}) {
        auto p = page(shown);
        auto* button = p->findChild<QPushButton*>(QStringLiteral("certImportButton"));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->isVisible(), shown);
        // Delete and Download stay hidden either way.
        EXPECT_FALSE(p->findChild<QPushButton*>(QStringLiteral("certDeleteButton"))->isVisible());
    }
}

TEST_F(CertPageImport, NewRowAtTheEndWithoutApplicationName) {
    auto p = page(true);
    auto* list = p->findChild<QTableWidget*>(QStringLiteral("certList"));
    auto* detail = p->findChild<QPlainTextEdit*>(QStringLiteral("certDetail"));
    auto* button = p->findChild<QPushButton*>(QStringLiteral("certImportButton"));
    ASSERT_TRUE(list && detail && button);
    // The single row comes from the signature certificate imported in SetUp.
    ASSERT_EQ(list->rowCount(), 1);
    const QStringList first = row(list, 0);

    // A wrong password: the token's answer over the page, the list as it was.
    kxtest::PinPromptDriver pin;
    pin.answerWith("12345678");
    answerImportDialog(PfxFixture("user-ex.p12"), "wrong");
    QTest::mouseClick(button, Qt::LeftButton);
    // A wrong password brings the token's message and no new row; the capture is cleared so the
    // next check sees only the second import's messages.
    EXPECT_EQ(m_capture.texts(), (std::vector<std::string>{"Wrong pin for p12 cert"}));
    EXPECT_EQ(list->rowCount(), 1);
    m_capture.clear();

    answerImportDialog(PfxFixture("user-ex.p12"), "secret");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(m_capture.texts(), (std::vector<std::string>{"Import cert successful"}));
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(row(list, 0), first);
    EXPECT_EQ(row(list, 1).mid(0, 3),
              (QStringList{"Exchange Cert", "Fixture User", "Fixture Root"}));
    ASSERT_EQ(p->certList().size(), 2u);
    // With no name chosen, the container gets a 36-character name; the detail text shows an empty
    // application name, then the container caption and that name.
    const std::string container = p->certList()[1].containerName;
    EXPECT_EQ(container.size(), 36u);

    list->setCurrentCell(1, 0);
    EXPECT_EQ(detail->toPlainText().toStdString(),
              "应用名称：\n\n" + kx::LookupText(textid::ContainerNameCaption) + container);

    // KX_ARTIFACT_DIR is fixed at build time; mkpath creates the folder if needed before the grab
    // is saved.
    const QString dir = QStringLiteral(KX_ARTIFACT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(p->grab().save(dir + QStringLiteral("/cert-page-after-import.png")));
}
