// The popup menu model and the program's menu resources.
#include "controls/TrayMenu.h"

#include "text/TextIds.h"
#include "text/TextLookup.h"

namespace kx {

bool TrayMenu::setDefaultItem(uint32_t item, bool byPosition) {
    if (byPosition) {
        if (item >= m_items.size())
            return false;
        m_default = static_cast<int>(item);
        return true;
    }
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].command == item) {
            m_default = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

std::optional<uint32_t> TrayMenu::defaultCommand() const {
    if (m_default < 0)
        return std::nullopt;
    return m_items[static_cast<size_t>(m_default)].command;
}

std::optional<uint32_t> TrayMenu::commandAt(size_t position) const {
    if (position >= m_items.size())
        return std::nullopt;
    return m_items[position].command;
}

bool TrayMenu::modifyByPosition(size_t position, uint32_t command, const std::string& text) {
    if (position >= m_items.size())
        return false;
    m_items[position] = TrayMenuItem{command, text};
    return true;
}

std::optional<MenuResource> LoadProgramMenu(uint32_t resourceId) {
    if (resourceId != kTrayMenuResource)
        return std::nullopt;
    // Entry 1 is renamed at every opening (show/hide); its resource text is only
    // what a menu would show if nobody renamed it.
    // Menu texts come from the string table of the interface language (ids 210-213).
    return MenuResource{TrayMenu({
        {kCmdAbout, LookupText(textid::MenuAbout)},
        {kCmdToggle, LookupText(textid::MenuToggle)},
        {kCmdRefresh, LookupText(textid::MenuRefresh)},
        {kCmdExit, LookupText(textid::MenuExit)},
    })};
}

} // namespace kx
