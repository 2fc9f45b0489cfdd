// The certificate page against the virtual token middleware, offscreen: what it
// reads and when (calls counted through a table that forwards to the real
// one), the rows and the detail box, Delete with and without the PIN, the web
// addresses, and the viewer's refusal of bytes that do not decode.
#include "pages/CKxCertMgrDlg.h"

#include "controls/MessageCapture.h"
#include "gui/GuiTestSupport.h"
#include "gui/PinPromptDriver.h"
#include "monitor/DeviceMonitor.h"
#include "pages/CertViewerDlg.h"
#include "support/ScopedConfigValue.h"
#include "token/FunctionTable.h"
#include "unit/SimHarness.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

using kx::CKxCertMgrDlg;
using kx::FunctionTable;
using kxtest::SimHarness;

namespace {

// A function table whose every entry counts its calls and forwards them to the
// process's real table.
std::atomic<int> g_calls{0};

// The primary template is only declared. The specialisation matches entries that are plain
// function pointers and deduces R and A..., so call has exactly the entry's signature and its
// address can be stored back into the same entry.
template <typename Pfn, Pfn FunctionTable::*Entry> struct Counted;
template <typename R, typename... A, R (*FunctionTable::*Entry)(A...)>
struct Counted<R (*)(A...), Entry> {
    // Bumps the shared counter, then forwards the same arguments to the same entry of the
    // process's real table and returns its result.
    static R call(A... args) {
        ++g_calls;
        return (kx::GetFunctionTable().*Entry)(args...);
    }
};
// Needs a local FunctionTable named table in scope; it points that entry at the counting thunk
// built for it.
#define KX_COUNT(entry)                                                                            \
    table.entry = &Counted<decltype(FunctionTable::entry), &FunctionTable::entry>::call

// A function-local static, so the table is built once on first use and reused by every test. Any
// entry not listed below keeps whatever a default-constructed FunctionTable holds.
FunctionTable& countingTable() {
    static FunctionTable table = [] {
        FunctionTable table;
        KX_COUNT(TK_GetDevType);
        KX_COUNT(TK_GetHWSerial);
        KX_COUNT(TK_EnumApplication);
        KX_COUNT(TK_OpenApplication);
        KX_COUNT(TK_CloseApplication);
        KX_COUNT(TK_Transmit);
        KX_COUNT(TK_ReadLabel);
        KX_COUNT(TK_WriteLabel);
        KX_COUNT(TK_GetSerial);
        KX_COUNT(TK_GetTotalSize);
        KX_COUNT(TK_GetFreeSize);
        KX_COUNT(TK_ListReaders);
        KX_COUNT(TK_WaitForDevEvent);
        KX_COUNT(TK_GetDevState);
        KX_COUNT(TK_ConnectDev);
        KX_COUNT(TK_DisConnectDev);
        KX_COUNT(TK_EnumContainer);
        KX_COUNT(TK_GetContainerParam);
        KX_COUNT(TK_DeleteContainer);
        KX_COUNT(TK_DeleteCert);
        KX_COUNT(TK_ReadCert);
        KX_COUNT(TK_WritePfx);
        KX_COUNT(TK_VerifyUserPin);
        KX_COUNT(TK_ChangeUserPin);
        KX_COUNT(TK_GetDevInfo);
        KX_COUNT(TK_GetPinChangeTag);
        return table;
    }();
    return table;
}
#undef KX_COUNT

// Web addresses the page asked the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> opened;
public Q_SLOTS:
    // QDesktopServices calls this by its slot name, "open", with the QUrl, so it has to stay a
    // slot with this signature. The full string form is stored, which is why expected values carry
    // the scheme.
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// Asks the simulator tool itself what the token file holds. This checks the token's real contents
// rather than the page's view of them; the result is tksim's standard output, read after the
// process finishes.
std::string tokenInfo(const std::string& token) {
    QProcess tool;
    tool.start(QString::fromStdString(SimHarness::binDir() + "/tksim"),
               {QStringLiteral("info"), QString::fromStdString(token)});
    tool.waitForFinished();
    return tool.readAllStandardOutput().toStdString();
}

// The first three columns of a certList row. The defaulted == lets vectors of rows be compared
// with EXPECT_EQ, and << prints them when a check fails.
struct Row {
    std::string kind, subject, issuer;
    bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "{" << r.kind << ", " << r.subject << ", " << r.issuer << "}";
}

// Assumes certList exists and every cell of every row has an item. Columns 3 and 4 are only
// checked to be non-empty, so each call also adds those checks.
std::vector<Row> rows(const CKxCertMgrDlg& page) {
    auto* list = page.findChild<QTableWidget*>(QStringLiteral("certList"));
    std::vector<Row> out;
    for (int i = 0; i < list->rowCount(); ++i) {
        out.push_back({list->item(i, 0)->text().toStdString(),
                       list->item(i, 1)->text().toStdString(),
                       list->item(i, 2)->text().toStdString()});
        EXPECT_FALSE(list->item(i, 3)->text().isEmpty());
        EXPECT_FALSE(list->item(i, 4)->text().isEmpty());
    }
    return out;
}

std::string detail(const CKxCertMgrDlg& page) {
    return page.findChild<QPlainTextEdit*>(QStringLiteral("certDetail"))
        ->toPlainText()
        .toStdString();
}

bool enabled(const CKxCertMgrDlg& page, const char* name) {
    return page.findChild<QPushButton*>(QLatin1String(name))->isEnabled();
}

// Setting the current cell is enough to make the page update its detail box and buttons, as
// RowsDetailAndSelection checks.
void select(CKxCertMgrDlg& page, int row) {
    auto* list = page.findChild<QTableWidget*>(QStringLiteral("certList"));
    list->setCurrentCell(row, 0);
}

// Raw UTF-8 bytes the detail box puts before the application name; compared byte for byte, not
// decoded.
const std::string kAppPrefix = "\xE5\xBA\x94\xE7\x94\xA8\xE5\x90\x8D\xE7\xA7\xB0\xEF\xBC\x9A";

class CertPage : public ::testing::Test {
protected:
    // The http and https handlers send every address the page opens to m_urls instead of a
    // browser. TearDown must unset them, or later tests would be routed to a recorder that no
    // longer exists.
    void SetUp() override {
        kxtest::guiApplication("cert_page_test", kxtest::Broadcasts::ThisProcess);
        kx::InstallMessageHandlers();
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    // A token with the given containers, each "APP/CONTAINER/sign|exchange/CN".
    std::string token(const std::string& name, const std::vector<std::string>& certs,
                      const std::vector<std::string>& options = {}) {
        const std::string file = m_sim.makeToken(name, options);
        for (const std::string& spec : certs) {
            // Each spec must have all four '/' parts, or p[3] reads past the list. The container
            // is added first, then its certificate is generated into it with the given kind and
            // subject.
            const QStringList p = QString::fromStdString(spec).split('/');
            SimHarness::tksim({"container", "add", file, p[0].toStdString(), p[1].toStdString()});
            EXPECT_EQ(SimHarness::tksim({"cert", file, p[0].toStdString(), p[1].toStdString(),
                                         "--kind", p[2].toStdString(), "--generate", "--subject",
                                         "/CN=" + p[3].toStdString()}),
                      0);
        }
        return file;
    }
    // Both readers are emptied first, so the given file ends up as the only token. Resynchronise
    // makes the monitor see the change before the page is shown.
    void plugAlone(const std::string& file) {
        for (const char* reader : {SimHarness::kReader0, SimHarness::kReader1})
            m_sim.remove(reader);
        ASSERT_TRUE(m_sim.insert(file, SimHarness::kReader0));
        monitor().Resynchronise();
    }
    static kx::DeviceMonitor& monitor() { return kx::GetDeviceMonitor(nullptr); }

    SimHarness m_sim;
    kx::MessageCapture m_capture;
    UrlRecorder m_urls;
};

TEST_F(CertPage, ReadsTheTokenOnlyWhenItChangedOrWentStale) {
    const std::string a = token("a.tok", {"APP1/C1/sign/Alice"});
    const std::string b = token("b.tok", {"APP1/C1/exchange/Bob"});
    m_sim.remove(SimHarness::kReader0);
    ASSERT_TRUE(m_sim.insert(a, SimHarness::kReader0));
    ASSERT_TRUE(m_sim.insert(b, SimHarness::kReader1));
    monitor().Resynchronise();
    monitor().SetCurrentIndex(0);
    // The page reads through countingTable, so g_calls counts every token call it makes.
    CKxCertMgrDlg page(monitor(), countingTable());

    struct Step {
        const char* what;
        std::function<void()> before;
        bool reads;
        std::string subject;
    };
    const std::vector<Step> steps = {
        {"first show", [] {}, true, "Alice"},
        {"second show, same token", [] {}, false, "Alice"},
        {"third show", [] {}, false, "Alice"},
        {"stale flag set", [] { monitor().SetCertListStale(true); }, true, "Alice"},
        {"flag cleared by the read", [] {}, false, "Alice"},
        {"another token", [] { monitor().SetCurrentIndex(1); }, true, "Bob"},
        {"back to the first", [] { monitor().SetCurrentIndex(0); }, true, "Alice"},
        {"after a removal reset", [&page] { page.ResetCertPage(); }, true, "Alice"},
        {"and then again", [] {}, false, "Alice"},
    };
    // g_calls is reset after before() runs, so only calls made by OnShowWindow count. Trace: at
    // "stale flag set" the show reads and clears the flag; at the next step the flag is false and
    // nothing is read.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        g_calls = 0;
        page.OnShowWindow(false, 0);
        EXPECT_EQ(g_calls > 0, step.reads) << g_calls;
        // rows is called twice here, and each call repeats its column checks.
        ASSERT_EQ(rows(page).size(), 1u);
        EXPECT_EQ(rows(page)[0].subject, step.subject);
        EXPECT_FALSE(monitor().IsCertListStale());
    }
}

TEST_F(CertPage, RowsDetailAndSelection) {
    // The options create both applications on the token before containers are added to them.
    plugAlone(token("rows.tok",
                    {"APP1/C1/sign/Alice", "APP1/C1/exchange/Alice2", "APP2/C9/exchange/Carol"},
                    {"--app", "APP1", "--app", "APP2"}));
    CKxCertMgrDlg page(monitor(), kx::GetFunctionTable());
    page.OnShowWindow(false, 0);
    EXPECT_EQ(rows(page), (std::vector<Row>{{"Sign Cert", "Alice", "Alice"},
                                            {"Exchange Cert", "Alice2", "Alice2"},
                                            {"Exchange Cert", "Carol", "Carol"}}));
    EXPECT_EQ(detail(page), "Please select a cert");
    EXPECT_FALSE(enabled(page, "certViewButton"));
    EXPECT_FALSE(enabled(page, "certDeleteButton"));
    EXPECT_FALSE(
        page.findChild<QPushButton*>(QStringLiteral("certDeleteButton"))->isVisibleTo(&page));
    EXPECT_FALSE(
        page.findChild<QPushButton*>(QStringLiteral("certImportButton"))->isVisibleTo(&page));
    EXPECT_FALSE(
        page.findChild<QPushButton*>(QStringLiteral("certDownloadButton"))->isVisibleTo(&page));
    EXPECT_TRUE(page.findChild<QPushButton*>(QStringLiteral("certViewButton"))->isVisibleTo(&page));

    // Row 2 is the third container, APP2/C9. The detail reads prefix, application, a blank line,
    // then "Container Name" joined directly to the container name.
    select(page, 2);
    EXPECT_EQ(page.selectedIndex(), 2u);
    EXPECT_EQ(detail(page), kAppPrefix + "APP2\n\nContainer NameC9");
    EXPECT_TRUE(enabled(page, "certViewButton"));
    EXPECT_TRUE(enabled(page, "certDeleteButton"));

    // A reload keeps the selection when the list is still long enough...
    monitor().SetCertListStale(true);
    page.OnShowWindow(false, 0);
    EXPECT_EQ(detail(page), kAppPrefix + "APP2\n\nContainer NameC9");
    // ...and shows the hint when it is not.
    plugAlone(token("one.tok", {"APP1/C1/sign/Dave"}));
    page.OnShowWindow(false, 0);
    EXPECT_EQ(page.selectedIndex(), CKxCertMgrDlg::kNoSelection);
    EXPECT_EQ(detail(page), "Please select a cert");
    EXPECT_FALSE(enabled(page, "certViewButton"));

    plugAlone(token("none.tok", {}));
    page.OnShowWindow(false, 0);
    EXPECT_TRUE(rows(page).empty());
    EXPECT_EQ(detail(page), "No cert in selected UsbKey!");
    EXPECT_FALSE(enabled(page, "certViewButton"));

    // With no token left, pageDevice becomes 0. OnView then has no selection, so it posts a
    // message; sendPostedEvents delivers it to m_capture before the check.
    m_sim.remove(SimHarness::kReader0);
    monitor().Resynchronise();
    page.OnShowWindow(false, 0);
    EXPECT_EQ(page.pageDevice(), 0u);
    EXPECT_EQ(detail(page), "No device detected!");
    EXPECT_FALSE(enabled(page, "certViewButton"));
    page.OnView();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(m_capture.texts(), std::vector<std::string>{"Please select a cert"});
}

TEST_F(CertPage, DeleteWithAndWithoutThePin) {
    const std::string deleted = "Delete cert successful";
    enum class Prompt { None, Right, Wrong, Cancel };
    struct Case {
        const char* what;
        const char* pinRequired;
        const char* fault; // fail.TK_DeleteCert, or null
        Prompt prompt;
        std::vector<std::string> messages;
        bool gone;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"no PIN needed",          "0", nullptr, Prompt::None,   {deleted}, true},
        {"PIN needed, right PIN",  "1", nullptr, Prompt::Right,  {deleted}, true},
        {"PIN needed, cancelled",  "1", nullptr, Prompt::Cancel, {}, false},
        {"PIN needed, wrong PIN",  "1", nullptr, Prompt::Wrong,  {"Verify pin error, retry number is:9"}, false},
        {"PIN needed again",       "1", "0x88000043", Prompt::Right, {"Delete cert failed"}, false},
        {"token refuses",          "0", "0x88000001", Prompt::None, {"Marlo Cryptographic Service Provider"}, false},
    };
    // clang-format on
    int n = 0;
    // Each case uses its own token file (d0.tok, d1.tok, and so on), so a fault set in one case
    // cannot leak into the next. The token's PIN is 12345678; the wrong answer is 87654321.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file =
            token("d" + std::to_string(n++) + ".tok", {"APP1/C1/sign/Alice", "APP1/C2/sign/Bob"},
                  {"--pin-required", c.pinRequired, "--pin", "12345678"});
        if (c.fault) {
            ASSERT_TRUE(m_sim.setFault(file, "fail.TK_DeleteCert", c.fault));
        }
        plugAlone(file);
        // The driver is made before OnDelete so that its timer is already polling when the prompt
        // opens. When the case needs no prompt, prompts() must stay 0.
        kxtest::PinPromptDriver driver;
        if (c.prompt == Prompt::Cancel)
            driver.cancel();
        else
            driver.answerWith(c.prompt == Prompt::Wrong ? "87654321" : "12345678");
        CKxCertMgrDlg page(monitor(), kx::GetFunctionTable());
        page.OnShowWindow(false, 0);
        select(page, 0);
        m_capture.clear();
        QTest::qWait(0);
        page.OnDelete();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(m_capture.texts(), c.messages);
        EXPECT_EQ(driver.prompts(), c.prompt == Prompt::None ? 0 : 1);
        // Trace for "PIN needed, right PIN": the prompt is answered once and C1 disappears from
        // tksim's listing. C2 is always kept, and the page drops to one row.
        const std::string info = tokenInfo(file);
        // The emptied container goes with its certificate.
        EXPECT_EQ(info.find("container\tC1") == std::string::npos, c.gone) << info;
        EXPECT_NE(info.find("container\tC2"), std::string::npos);
        EXPECT_EQ(rows(page).size(), c.gone ? 1u : 2u);
        if (c.gone) {
            EXPECT_EQ(rows(page)[0].subject, "Bob");
            // The selection stays on row 0, now Bob's.
            EXPECT_EQ(detail(page), kAppPrefix + "APP1\n\nContainer NameC2");
        }
    }
}

TEST_F(CertPage, EnterAndEscapeChangeNothing) {
    plugAlone(token("keys.tok", {"APP1/C1/sign/Alice"}));
    // The page sits inside a QDialog, which Escape would normally close and Enter would send to a
    // default button. The window still being visible afterwards shows that the page stopped both
    // keys.
    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* page = new CKxCertMgrDlg(monitor(), kx::GetFunctionTable(), &window);
    layout->addWidget(page);
    window.show();
    page->OnShowWindow(false, 0);
    select(*page, 0);
    auto* list = page->findChild<QTableWidget*>(QStringLiteral("certList"));
    auto* view = page->findChild<QPushButton*>(QStringLiteral("certViewButton"));
    // Both the list and the View button are tried, each with Return, Enter and Escape.
    for (QWidget* target : {static_cast<QWidget*>(list), static_cast<QWidget*>(view)}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(target, key);
            EXPECT_TRUE(window.isVisible()) << key;
        }
    }
    // Nothing was opened: no viewer came up, no message was shown.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<kx::CertViewerDlg*>(w));
    EXPECT_TRUE(m_capture.texts().empty());
    EXPECT_EQ(page->selectedIndex(), 0u);
}

TEST_F(CertPage, WebAddressesOpenInTheBrowserOnlyForHttp) {
    plugAlone(token("web.tok", {"APP1/C1/sign/Alice"}));
    CKxCertMgrDlg page(monitor(), kx::GetFunctionTable());
    page.OnShowWindow(false, 0);
    struct Case {
        std::string configured;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"www.example.com/certs", {"http://www.example.com/certs"}},
        {"https://ca.example.com/get?x=1&y=2", {"https://ca.example.com/get?x=1&y=2"}},
        {"httpx://ca.example.com/", {}},
        {"http://", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // Scoped, so each case restores the previous value when its iteration ends.
        kxtest::ScopedConfigValue address(20010003, c.configured);
        m_urls.opened.clear();
        page.OnDownload();
        EXPECT_EQ(m_urls.opened, c.opened);
    }

    // An empty token opens the address when its switch is on, after a read only.
    kxtest::ScopedConfigValue address(20010003, std::string("www.example.com/empty"));
    plugAlone(token("webempty.tok", {}));
    m_urls.opened.clear();
    // The switch is still off at this show, so even though the empty token is read, nothing opens.
    page.OnShowWindow(false, 0);
    EXPECT_TRUE(m_urls.opened.empty());
    kxtest::ScopedConfigValue on(20010002, 1);
    // The stale flag forces the next show to read. The page is shown twice, yet exactly one
    // address is opened: the second show does not read, so it opens nothing.
    monitor().SetCertListStale(true);
    page.OnShowWindow(false, 0);
    page.OnShowWindow(false, 0);
    EXPECT_EQ(m_urls.opened, std::vector<std::string>{"http://www.example.com/empty"});
}

TEST_F(CertPage, ViewShowsTheTokensCertificateAndRefusesGarbage) {
    const std::string file = token("view.tok", {"APP1/C1/exchange/Viewed"});
    plugAlone(file);
    CKxCertMgrDlg page(monitor(), kx::GetFunctionTable());
    page.OnShowWindow(false, 0);
    select(page, 0);

    std::map<std::string, std::string> general;
    // Queued before OnView and run once the viewer's modal loop processes events. It copies every
    // QLineEdit's text by object name, then rejects the viewer so OnView returns.
    QTimer::singleShot(0, [&general] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* viewer = qobject_cast<kx::CertViewerDlg*>(w);
            if (!viewer || !viewer->isVisible())
                continue;
            for (auto* line : viewer->findChildren<QLineEdit*>())
                general[line->objectName().toStdString()] = line->text().toStdString();
            viewer->reject();
        }
    });
    page.OnView();
    EXPECT_EQ(general["issuedTo"], "Viewed");
    EXPECT_EQ(general["container"], "C1");
    EXPECT_EQ(general["application"], "APP1");
    EXPECT_EQ(general["keyKind"], "Exchange Cert");

    // Bytes that do not decode: -1 and no dialog, from the token and directly.
    ASSERT_TRUE(m_sim.setFault(file, "misreport.garbage_cert", "1"));
    bool dialogSeen = false;
    // If OnView shows no viewer, this single-shot only runs at the processEvents below and finds
    // no viewer then either. dialogSeen therefore stays false only when no viewer was ever
    // visible.
    QTimer::singleShot(0, [&dialogSeen] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<kx::CertViewerDlg*>(w) && w->isVisible()) {
                dialogSeen = true;
                static_cast<QDialog*>(w)->reject();
            }
    });
    page.OnView();
    const uint8_t garbage[] = {0x30, 0x82, 0x01, 0x00, 0x01, 0x02, 0x03};
    // Both bytes that fail to decode and a null pointer with length 0 return -1 without showing a
    // dialog.
    EXPECT_EQ(kx::ShowCertificate(garbage, sizeof garbage, "Certificate", &page), -1);
    EXPECT_EQ(kx::ShowCertificate(nullptr, 0, "Certificate", &page), -1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialogSeen);
}

} // namespace

#include "CertPageTest.moc"
