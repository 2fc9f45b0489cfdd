// Renaming of the tray menu's show/hide entry.
#include "controls/MySystemTray.h"

namespace kx {

void MySystemTray::AdjustTrayMenu(TrayMenu& popup) {
    // The renamed entry keeps the default entry's command; a menu without a
    // default keeps the entry's own command rather than inventing one.
    std::optional<uint32_t> command = popup.defaultCommand();
    if (!command)
        command = popup.commandAt(1);
    if (command)
        popup.modifyByPosition(1, *command, menuText);
}

} // namespace kx
