// What the start-up tests read: a line per start-up decision and per bus message
// the process receives, appended to the file named by KXMANAGER_TEST_LOG. Without
// that variable nothing is created and nothing is written.
#pragma once

#include <QObject>

#include <memory>
#include <string>

namespace kx {

class StartupTestLog : public QObject {
public:
    // A log on the file named by the variable, or null when it is not set.
    static std::unique_ptr<StartupTestLog> fromEnvironment(const char* variable);

    explicit StartupTestLog(std::string path);
    ~StartupTestLog() override;

    void write(const std::string& line) const;

protected:
    bool event(QEvent* e) override;

private:
    std::string m_path;
};

} // namespace kx
