/*
 * Appends two fixed folder names to Qt's generic data location; nothing is created on disk.
 */
#include "library/storage_root.h"

#include <QStandardPaths>

namespace kestrel {

std::filesystem::path defaultStorageRoot() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(data.toStdString()) / "Kestrel VM" / "Virtual Machines";
}

}  // namespace kestrel
