// The main window's tray icon: the tray state machine whose menu shows the
// show/hide entry (position 1) under the caption the main window keeps in
// `menuText` ("Minimise to system tray" while shown, "Maximise" while hidden).
#pragma once

#include "controls/CSystemTray.h"

#include <string>

namespace kx {

class MySystemTray : public CSystemTray {
public:
    using CSystemTray::CSystemTray;

    void AdjustTrayMenu(TrayMenu& popup) override;

    std::string menuText;
};

} // namespace kx
