// The manager's command line: --help, --version and --doctor answer on the
// console and end, without a display, a window or the single-instance lock;
// anything else starts the manager. Qt's own options (-platform, -display, ...)
// are accepted and left to Qt.
#pragma once

#include <QCommandLineParser>
#include <QStringList>

#include <string>

namespace kx {

class CommandLine {
public:
    enum class Action { Run, Help, Version, Doctor, Error };

    // Parses the arguments as given to the process (program name first); needs
    // no application object.
    explicit CommandLine(const QStringList& arguments);

    Action action() const { return m_action; }
    // The parser's complaint for Action::Error.
    const QString& error() const { return m_error; }

    // Performs Help, Version, Doctor or Error with a QCoreApplication alive and
    // returns the exit code: 0 for help and version, for the set-up check 0 when
    // all is well and 1 otherwise, 2 for a usage error.
    int execute() const;

    // --middleware PATH|sim|pkcs11 becomes KX_MIDDLEWARE, which the middleware
    // loader reads, so that the manager and --doctor make the same choice.
    void applyMiddlewareChoice() const;

    static std::string Version();

private:
    QCommandLineParser m_parser;
    Action m_action = Action::Run;
    QString m_error;
};

} // namespace kx
