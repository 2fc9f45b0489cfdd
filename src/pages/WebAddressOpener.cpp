// Web addresses go to the desktop's default browser.
#include "pages/WebAddressOpener.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QUrl>

namespace kx {

namespace {
Q_LOGGING_CATEGORY(lcWeb, "kx.ui", QtWarningMsg)
}

bool OpenWebAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (address.empty() || !url.isValid() || (scheme != "http" && scheme != "https") ||
        url.host().isEmpty()) {
        qCWarning(lcWeb, "web address refused (only http and https are opened): '%s'",
                  address.c_str());
        return false;
    }
    // The desktop may fail to open even a valid address; that case is logged and reported as
    // false.
    if (!QDesktopServices::openUrl(url)) {
        qCWarning(lcWeb, "the desktop could not open '%s'", address.c_str());
        return false;
    }
    return true;
}

} // namespace kx
