// The event that carries a registered window-style message (posted to one object,
// or a copy of a broadcast) to a receiver of the message bus.
#pragma once

#include <QEvent>
#include <QtGlobal>

#include <string>

namespace kx {

class BusMessageEvent : public QEvent {
public:
    BusMessageEvent(int message, std::string name, quint64 wParam, qint64 lParam, bool addressed);
    ~BusMessageEvent() override;

    // A full copy, so that a wait that holds device events back (the transient
    // message) can re-post them afterwards unchanged.
    BusMessageEvent* clone() const override {
        return new BusMessageEvent(m_message, m_name, m_wParam, m_lParam, m_addressed);
    }

    // The one event type every bus message travels under; receivers tell the
    // messages apart by message().
    static QEvent::Type eventType();

    int message() const { return m_message; }
    // The registered name of the message; empty for ids that were never registered.
    const std::string& name() const { return m_name; }
    quint64 wParam() const { return m_wParam; }
    qint64 lParam() const { return m_lParam; }
    // True for a message posted to this receiver; false for the copy of a broadcast.
    bool addressed() const { return m_addressed; }

private:
    int m_message;
    std::string m_name;
    quint64 m_wParam;
    qint64 m_lParam;
    bool m_addressed;
};

} // namespace kx
