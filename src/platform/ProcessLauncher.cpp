// Detached program start and URL opening. Arguments are handed over one by one,
// never through a shell, so no text from a token or a setting is interpreted.
#include "platform/ProcessLauncher.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kx {

bool ProcessLauncher::StartProgram(const std::string& program,
                                   const std::vector<std::string>& arguments) {
    if (program.empty()) {
        return false;
    }
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    return QProcess::startDetached(QString::fromStdString(program), list);
}

bool ProcessLauncher::OpenUrl(const std::string& url) {
    if (url.empty() || url.front() == '-') {
        return false;
    }
    return StartProgram("xdg-open", {url});
}

} // namespace kx
