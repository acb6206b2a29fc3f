/*
 * Supplies the colours and fonts that are worked out from arguments rather than fixed.
 */
#include "ui/theme.h"

#include <QFontDatabase>

namespace kestrel::ui::Theme {

QColor systemColour(GuestOS os) {
    switch (os) {
        case GuestOS::macOS:
            return QColor::fromRgbF(0.68f, 0.75f, 1.0f);
        case GuestOS::windows:
            return QColor::fromRgbF(0.4f, 0.76f, 1.0f);
        case GuestOS::linux:
            break;
    }
    // Linux, and any value outside the enum, gets the accent colour.
    return accent;
}

QColor withOpacity(QColor colour, double opacity) {
    // Replaces the alpha of the copy passed in; an opacity the colour already had is not
    // multiplied in.
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QFont font(double points, QFont::Weight weight) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The size is set in pixels, rounded to a whole number: 12.5 becomes 13.
    result.setPixelSize(qRound(points));
    result.setWeight(weight);
    return result;
}

QFont monospaced(double points, QFont::Weight weight, double spacing) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(qRound(points));
    result.setWeight(weight);
    // Zero leaves the font's own letter spacing untouched.
    if (spacing != 0) result.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return result;
}

}  // namespace kestrel::ui::Theme
