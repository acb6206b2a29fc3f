#include "ui/widgets/theme.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QHash>
#include <cstdlib>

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
    return accent;
}

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

namespace {

// A weight the family lacks is drawn with the nearest one it has (DejaVu
// Sans has book and bold only); asking for that one directly lets fonts of
// one size share their glyphs instead of loading the same face twice.
QFont::Weight nearestWeight(const QFont& font, QFont::Weight weight) {
    static QHash<QString, QList<int>> weights;
    const QString family = font.family();
    auto found = weights.find(family);
    if (found == weights.end()) {
        QList<int> available;
        QFont probe = font;  // at a weight every family has: no extra face is loaded
        probe.setWeight(QFont::Normal);
        const QString resolved = QFontInfo(probe).family();  // "Sans Serif" is an alias
        for (const QString& style : QFontDatabase::styles(resolved)) {
            const int styleWeight = QFontDatabase::weight(resolved, style);
            if (styleWeight > 0 && !QFontDatabase::italic(resolved, style)) available << styleWeight;
        }
        found = weights.insert(family, available);
    }
    const QList<int>& available = *found;
    if (available.isEmpty() || available.contains(weight)) return weight;
    int best = available.front();
    for (const int candidate : available)
        if (std::abs(candidate - weight) < std::abs(best - weight)) best = candidate;
    return static_cast<QFont::Weight>(best);
}

QFont sized(QFont font, double points, QFont::Weight weight) {
    font.setPixelSize(qRound(points));
    font.setWeight(nearestWeight(font, weight));
    // The texts are Latin; complex scripts (in machine names) are still
    // shaped, since they need it. Unhinted glyphs keep the outlines the
    // sizes were chosen for and rasterise faster.
    font.setStyleStrategy(QFont::PreferNoShaping);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace

QFont font(double points, QFont::Weight weight) {
    return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), points, weight);
}

QFont monospaced(double points, QFont::Weight weight, double spacing) {
    QFont result = sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight);
    if (spacing != 0) result.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return result;
}

}  // namespace kestrel::ui::Theme
