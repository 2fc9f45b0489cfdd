// Parsing and answering the manager's command line.
#include "app/CommandLine.h"

#include "monitor/Doctor.h"
#include "platform/CertStore.h"
#include "text/LanguageChoice.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"

#include <QCommandLineOption>
#include <QCoreApplication>

#include <cstdio>

namespace kx {

namespace {

// Options QApplication takes itself; parsed here only so that they are not
// refused, and hidden from the help.
const char* const kQtValueOptions[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowtitle",       "qwindowicon",   "display",
    "style",           "stylesheet",         "session",       "widgetcount"};
const char* const kQtFlagOptions[] = {"reverse", "nograb", "dograb", "sync"};

constexpr const char* kMiddlewareOption = "middleware";

// Converts to the locale's 8-bit encoding and writes exactly that many bytes; nothing is appended,
// so the text must carry its own newline.
void print(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

} // namespace

// Returns the same KX_VERSION string that --version prints, so the set-up report and the version
// line agree.
std::string CommandLine::Version() {
    return KX_VERSION;
}

CommandLine::CommandLine(const QStringList& arguments) {
    m_parser.setApplicationDescription(QStringLiteral(
        "Manager of USB cryptographic tokens. It starts hidden in the tray and announces "
        "insertions and removals there (or as desktop notifications when the desktop has no "
        "tray); starting it again while it runs opens its window."));
    // Single-dash words are read as long options, so Qt-style arguments such as "-platform
    // offscreen" parse as one option instead of a run of one-letter flags.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = m_parser.addHelpOption();
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Print the version and end."));
    const QCommandLineOption doctor(
        QStringLiteral("doctor"),
        QStringLiteral("Check the set-up and explain why a token may not show: the middleware, "
                       "its readers, the certificate store, the tray host and the notification "
                       "service. Exit code 0 when all is well, 1 otherwise."));
    m_parser.addOption(version);
    m_parser.addOption(doctor);
    m_parser.addOption(QCommandLineOption(
        QString::fromLatin1(kMiddlewareOption),
        QStringLiteral("The token middleware to use: a library file, or 'sim' (virtual tokens) or "
                       "'pkcs11' (real tokens). The same as the variable KX_MIDDLEWARE."),
        QStringLiteral("middleware")));
    // Each of these is registered with a value name so its argument is consumed: "-display :0"
    // would otherwise leave ":0" as a positional argument, which the checks below turn into an
    // error.
    for (const char* name : kQtValueOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(option);
    }
    // The flag options take no value but are hidden and accepted in the same way.
    for (const char* name : kQtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(option);
    }

    // The order of the checks decides the action: a parse error first, then any stray positional
    // argument, then help ahead of version ahead of doctor. So "--version --doctor" gives Version,
    // and with none of them set m_action stays Run.
    if (!m_parser.parse(arguments)) {
        m_action = Action::Error;
        m_error = m_parser.errorText();
    } else if (!m_parser.positionalArguments().isEmpty()) {
        m_action = Action::Error;
        m_error =
            QStringLiteral("Unexpected argument '%1'.").arg(m_parser.positionalArguments().first());
    } else if (m_parser.isSet(help) || m_parser.isSet(QStringLiteral("help-all"))) {
        m_action = Action::Help;
    } else if (m_parser.isSet(version)) {
        m_action = Action::Version;
    } else if (m_parser.isSet(doctor)) {
        m_action = Action::Doctor;
    }
}

// An absent or empty --middleware leaves any KX_MIDDLEWARE already in the environment untouched;
// main calls this before choosing the action, so --doctor sees the same choice as a normal start.
void CommandLine::applyMiddlewareChoice() const {
    const QString choice = m_parser.value(QString::fromLatin1(kMiddlewareOption));
    if (!choice.isEmpty())
        qputenv("KX_MIDDLEWARE", choice.toLocal8Bit());
}

int CommandLine::execute() const {
    // Run is not performed here; it falls through to return 0, and the caller starts the manager
    // instead.
    switch (m_action) {
    case Action::Help:
        print(stdout, m_parser.helpText());
        return 0;
    case Action::Version:
        std::printf("kxmanager %s\n", KX_VERSION);
        return 0;
    case Action::Doctor: {
        // The same language and middleware choice as the manager itself makes.
        SetUiLanguage(ChooseUiLanguage(LocaleEnvironment::fromProcess()));
        // The report is written unchanged and flushed before returning, and the exit code is 1 as
        // soon as any finding counts as a problem.
        Doctor doctor(ProcessTokenLibrary(), CertStore::DefaultPath());
        const std::vector<Doctor::Finding> findings = doctor.Run();
        const std::string report = Doctor::Format(Version(), findings);
        std::fwrite(report.data(), 1, report.size(), stdout);
        std::fflush(stdout);
        return Doctor::ProblemCount(findings) == 0 ? 0 : 1;
    }
    case Action::Error:
        // A usage error goes to stderr with a pointer to --help and exit code 2, distinct from the
        // doctor's 0 and 1.
        print(stderr, QStringLiteral("kxmanager: %1\nTry 'kxmanager --help'.\n").arg(m_error));
        return 2;
    case Action::Run:
        break;
    }
    return 0;
}

} // namespace kx
