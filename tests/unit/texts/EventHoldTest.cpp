// Custom events posted during a hold wait for its end and then arrive in
// their order; other events pass.
#include "text/EventHold.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The type is registered once at static initialisation and shared by both event classes. Receiver
// therefore tells them apart only by dynamic type.
const QEvent::Type kDeviceEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A custom event with a payload and a proper clone(), as the program's own are.
class NumberedEvent : public QEvent {
public:
    explicit NumberedEvent(int number) : QEvent(kDeviceEvent), m_number(number) {}
    // clone() copies the number along with the type, so a copy delivers the same payload as the
    // event that was posted.
    NumberedEvent* clone() const override { return new NumberedEvent(*this); }
    int number() const { return m_number; }

private:
    int m_number;
};

// Same type, no clone(): would lose its payload if copied.
class UncopyableEvent : public QEvent {
public:
    // This class inherits QEvent::clone(), which copies only the QEvent part. The test expects
    // such an event to be delivered at once rather than held.
    explicit UncopyableEvent(int number) : QEvent(kDeviceEvent), m_number(number) {}
    int m_number;
};

class Receiver : public QObject {
public:
    std::vector<int> seen;
    // Records the number for a NumberedEvent, the negated number for an UncopyableEvent, and 0 for
    // a bare QEvent of the device type. The vector thus shows both the order and the kind of each
    // arrival. Returning true marks the event handled.
    bool event(QEvent* e) override {
        if (e->type() == kDeviceEvent) {
            if (auto* numbered = dynamic_cast<NumberedEvent*>(e))
                seen.push_back(numbered->number());
            else if (auto* plain = dynamic_cast<UncopyableEvent*>(e))
                seen.push_back(-plain->m_number);
            else
                seen.push_back(0);
            return true;
        }
        return QObject::event(e);
    }
};

// Creates a QCoreApplication only when none exists. argc and argv are function statics so they
// outlive the application, as Qt requires. Each test calls this first because postEvent and
// processEvents need an application.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "texts_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance =
        QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return instance ? *instance : *QCoreApplication::instance();
}

TEST(EventHold, CustomEventsWaitAndKeepTheirOrder) {
    app();
    Receiver receiver;
    bool queuedCallRan = false;
    {
        kx::EventHold hold;
        QCoreApplication::postEvent(&receiver, new NumberedEvent(1));
        QCoreApplication::postEvent(&receiver, new QEvent(kDeviceEvent));
        QCoreApplication::postEvent(&receiver, new NumberedEvent(3));
        // A queued lambda call is not of the device type, so it must run during the hold while the
        // custom events wait.
        QMetaObject::invokeMethod(
            &receiver, [&] { queuedCallRan = true; }, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        EXPECT_TRUE(receiver.seen.empty());
        EXPECT_EQ(hold.heldCount(), 3u);
        EXPECT_TRUE(queuedCallRan);
    }
    // This event is posted after the hold has ended. The expected order 1, 0, 3, 4 shows the held
    // events arriving first, in their posting order, with the bare QEvent kept as well.
    QCoreApplication::postEvent(&receiver, new NumberedEvent(4));
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.seen, (std::vector<int>{1, 0, 3, 4}));
}

TEST(EventHold, EventThatCannotBeCopiedIsDeliveredNotLost) {
    app();
    Receiver receiver;
    kx::EventHold hold;
    QCoreApplication::postEvent(&receiver, new UncopyableEvent(7));
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.seen, (std::vector<int>{-7}));
    // The hold is still alive here. heldCount() of 0 shows the event was passed straight through,
    // not kept.
    EXPECT_EQ(hold.heldCount(), 0u);
}

TEST(EventHold, ReceiverGoneMeanwhileDropsItsEvents) {
    app();
    Receiver survivor;
    {
        kx::EventHold hold;
        auto* doomed = new Receiver;
        QCoreApplication::postEvent(doomed, new NumberedEvent(1));
        QCoreApplication::postEvent(&survivor, new NumberedEvent(2));
        QCoreApplication::processEvents();
        // The receiver is deleted while its event is held. After the hold ends, only the
        // survivor's event must arrive.
        delete doomed;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(survivor.seen, (std::vector<int>{2}));
}

} // namespace
