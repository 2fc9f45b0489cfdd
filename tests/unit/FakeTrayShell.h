// A tray shell for tests: records every add/modify/delete and popup, can refuse
// adds (no tray host), and tells whether an icon is in its tray.
#pragma once

#include "controls/TrayMenu.h"
#include "controls/TrayShell.h"

#include <optional>
#include <vector>

class FakeTrayShell : public kx::TrayShell {
public:
    struct Call {
        Operation operation;
        kx::TrayIconData data;
    };

    bool trayPossible = true; // false: a desktop that cannot hold tray icons
    bool balloons = true;     // whether balloons are supported
    bool hostPresent = true;  // false: every add is refused
    bool iconAdded = false;   // the host holds the icon (maybe in hidden state)
    bool iconInTray = false;  // what a user would see
    std::vector<Call> calls;
    std::optional<kx::TrayMenu> lastPopup;
    QObject* lastPopupOwner = nullptr;
    std::vector<std::string> balloonsShown; // every balloon asked for, empty ones too

    bool supportsTray() const override { return trayPossible; }
    bool supportsBalloons() const override { return balloons; }

    bool notifyIcon(Operation operation, const kx::TrayIconData& data) override {
        calls.push_back({operation, data});
        switch (operation) {
        case Add:
            if (!hostPresent || iconAdded)
                return false;
            iconAdded = true;
            iconInTray =
                !((data.flags & kx::kTrayFlagState) && (data.state & kx::kTrayStateHidden));
            return true;
        case Modify:
            if (!hostPresent || !iconAdded)
                return false;
            if (data.flags & kx::kTrayFlagInfo)
                balloonsShown.push_back(data.balloonText);
            return true;
        case Delete: {
            const bool was = iconAdded;
            iconAdded = false;
            iconInTray = false;
            return was;
        }
        }
        return false;
    }

    void trackPopupMenu(const kx::TrayMenu& popup, QObject* owner) override {
        lastPopup = popup;
        lastPopupOwner = owner;
    }

    // Without a tray host, balloons come here as desktop notifications.
    bool notificationService = true;
    std::vector<kx::TrayIconData> notifications;
    bool hasTrayHost() const override { return hostPresent; }
    bool showNotification(const kx::TrayIconData& data) override {
        if (!notificationService)
            return false;
        notifications.push_back(data);
        return true;
    }

    // The tray host goes away: its icons go with it.
    void hostGone() {
        hostPresent = false;
        iconAdded = false;
        iconInTray = false;
    }

    size_t count(Operation operation) const {
        size_t n = 0;
        for (const Call& c : calls)
            n += c.operation == operation ? 1 : 0;
        return n;
    }
};
