// The desktop's locale for an express installation, apart from the code that
// includes GLib's headers, whose "signals" fields Qt's keyword would rename.
#include <QLocale>
#include <QTimeZone>

#include "engine/express_installation.h"

namespace kestrel::ExpressInstallation {

Settings withDesktopLocale(Settings settings) {
    const QLocale locale = QLocale::system();
    if (locale.language() != QLocale::C) settings.language = locale.name().toStdString();
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    if (!zone.isEmpty() && zone.contains('/')) settings.timeZone = zone.toStdString();
    // The layout follows the country (X names most layouts by it: de, fr, gb).
    const std::string country = QLocale::territoryToCode(locale.territory()).toLower().toStdString();
    if (!country.empty()) settings.keyboard = country;
    return settings;
}

}  // namespace kestrel::ExpressInstallation
