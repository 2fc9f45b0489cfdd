// Icons compiled into the program (resources/icons).
#include "controls/ProgramIcon.h"

#include <QFile>

namespace kx {

QIcon ProgramIcon(uint32_t id) {
    const QString path = QStringLiteral(":/icons/%1.png").arg(id);
    if (!QFile::exists(path))
        return QIcon();
    return QIcon(path);
}

} // namespace kx
