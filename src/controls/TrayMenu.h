// A popup menu as data (the tray menu resource): its entries, which one is the
// default (drawn bold, chosen by a double-click), and the loader of the menu
// resources compiled into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx {

// Command ids of the tray menu (menu resource 4).
inline constexpr uint32_t kCmdAbout = 57664;
inline constexpr uint32_t kCmdToggle = 32778;
inline constexpr uint32_t kCmdRefresh = 32776;
inline constexpr uint32_t kCmdExit = 57665;
inline constexpr uint32_t kTrayMenuResource = 4;

struct TrayMenuItem {
    uint32_t command = 0;
    std::string text;
};

class TrayMenu {
public:
    TrayMenu() = default;
    explicit TrayMenu(std::vector<TrayMenuItem> items) : m_items(std::move(items)) {}

    const std::vector<TrayMenuItem>& items() const { return m_items; }
    size_t count() const { return m_items.size(); }

    // The default entry, by position or by command; false when there is no such
    // entry (the previous default is then kept).
    bool setDefaultItem(uint32_t item, bool byPosition);
    // Position of the default entry, -1 when none is set.
    int defaultPosition() const { return m_default; }
    // Command of the default entry, nullopt when none is set.
    std::optional<uint32_t> defaultCommand() const;
    // Command at a position, nullopt when out of range.
    std::optional<uint32_t> commandAt(size_t position) const;
    // Replaces the entry at a position; false when out of range.
    bool modifyByPosition(size_t position, uint32_t command, const std::string& text);

private:
    std::vector<TrayMenuItem> m_items;
    int m_default = -1;
};

// A menu resource: its popups, of which the tray uses the first.
using MenuResource = std::vector<TrayMenu>;

// Loads a menu resource by id; nullopt when the program has no such menu.
// Stands for the module the menus are loaded from, so tests can hand the tray
// a module without menus.
using MenuLoader = std::optional<MenuResource> (*)(uint32_t resourceId);
std::optional<MenuResource> LoadProgramMenu(uint32_t resourceId);

} // namespace kx
