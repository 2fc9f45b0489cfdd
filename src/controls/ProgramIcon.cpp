// Icons compiled into the program (resources/icons).
#include "controls/ProgramIcon.h"

#include <QImage>
#include <QImageReader>
#include <QPixmap>

namespace kx {

QIcon ProgramIcon(uint32_t id) {
    // Read with Qt's own PNG reader only: left to find the format, the reader
    // loads every image format plugin (and their libraries) to ask each whether
    // it reads the file, and the program starts with that cost.
    QImageReader reader(QStringLiteral(":/icons/%1.png").arg(id), "png");
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    if (image.isNull())
        return QIcon();
    return QIcon(QPixmap::fromImage(image));
}

} // namespace kx
