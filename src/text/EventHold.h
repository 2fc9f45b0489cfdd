// Holds back the program's own posted events (device events, bus messages:
// types QEvent::User..MaxUser) that reach objects of the GUI thread while the
// object lives, and posts them again, in their order, when it goes away. Used
// while a transient message keeps the GUI thread waiting, so that nothing but
// painting happens meanwhile and nothing is lost.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QEvent;

namespace kx {

class EventHold : public QObject {
public:
    EventHold();
    ~EventHold() override;

    size_t heldCount() const { return m_held.size(); }

    // A copy of `event` when it can be held: a custom type whose class
    // reproduces itself through clone(). One that cannot is delivered as usual
    // rather than lost.
    static std::unique_ptr<QEvent> holdableCopy(const QEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Held {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };
    std::vector<Held> m_held;
};

} // namespace kx
