/*
 * Sets the look of the whole application in one call: base style, palette, default font, style
 * sheets and icon theme. The palette colours what Fusion paints by itself, and the style sheet
 * takes over for the widgets its rules match. Both draw on the same Theme colours, so a change of
 * theme has to be made there and not here.
 */
#include "ui/widgets/application_style.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "ui/widgets/focus_style.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

// Writes the alpha as a whole number from 0 to 255: white at an opacity of 0.08 becomes rgba(255,
// 255, 255, 20).
QString css(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// Fills the roles from the theme's few colours. The shades from Light to Shadow, which styles use
// for bevels and outlines, are derived from the raised and background colours so that they suit a
// dark window.
QPalette darkPalette() {
    QPalette palette;
    const QColor disabledText = Theme::withOpacity(Theme::muted, 0.6);
    palette.setColor(QPalette::Window, Theme::background);
    palette.setColor(QPalette::WindowText, Theme::text);
    palette.setColor(QPalette::Base, Theme::surface);
    palette.setColor(QPalette::AlternateBase, Theme::raised);
    palette.setColor(QPalette::Text, Theme::text);
    palette.setColor(QPalette::PlaceholderText, Theme::muted);
    palette.setColor(QPalette::Button, Theme::raised);
    palette.setColor(QPalette::ButtonText, Theme::text);
    palette.setColor(QPalette::BrightText, Theme::accent);
    palette.setColor(QPalette::Highlight, Theme::accent);
    palette.setColor(QPalette::HighlightedText, Theme::background);
    palette.setColor(QPalette::Link, Theme::accent);
    palette.setColor(QPalette::LinkVisited, Theme::accent);
    palette.setColor(QPalette::ToolTipBase, Theme::raised);
    palette.setColor(QPalette::ToolTipText, Theme::text);
    palette.setColor(QPalette::Light, Theme::raised.lighter(140));
    palette.setColor(QPalette::Midlight, Theme::raised.lighter(120));
    palette.setColor(QPalette::Mid, Theme::surface);
    palette.setColor(QPalette::Dark, Theme::background.darker(120));
    palette.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group sets the active, inactive and disabled groups alike, so the
    // disabled text colours must be set after the general ones or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

// Builds the rules for the standard widgets. The selectors in brackets match dynamic properties
// such as prominent or link, which are read when a widget is polished; a property changed later
// shows only after polishing it again. The plain QToolButton rules come after the rowButton ones
// but do not undo them, because a selector with a property is more specific.
QString styleSheet() {
    // Translucent white lightens whatever lies beneath, so one line colour serves on every
    // surface.
    const QString line = css(Theme::withOpacity(Qt::white, 0.08));
    // The first arg call puts its nine strings in place of the nine lowest numbers, %1 to %9, and
    // the second fills %10 to %12. Strings go to the numbers found, in rising order, so each
    // number must stay in use: if the last %6 went, its colour would land on %7 and the later ones
    // would shift as well. A new colour belongs at the end, as %13.
    return QStringLiteral(R"(
QToolTip { color: white; background: %1; border: 1px solid %2; padding: 4px; }
QPushButton, QToolButton[rowButton="true"] { background: %1; color: white; border: 1px solid %2; border-radius: 7px; padding: 6px 14px;
              font-size: 12px; min-height: 16px; }
QPushButton:hover, QToolButton[rowButton="true"]:hover { background: %6; }
QPushButton:pressed, QToolButton[rowButton="true"]:pressed { background: %3; }
QPushButton:disabled, QToolButton[rowButton="true"]:disabled { color: %7; background: %3; }
QPushButton[prominent="true"] { background: %4; color: %5; border: none; font-weight: 600; }
QPushButton[prominent="true"]:hover { background: %8; }
QPushButton[prominent="true"]:disabled { background: %9; color: %5; }
QPushButton[link="true"] { background: transparent; border: none; color: %4; padding: 2px 0; text-align: left; }
QPushButton[link="true"]:hover { text-decoration: underline; }
QLineEdit { background: %3; color: white; border: 1px solid %2; border-radius: 7px; padding: 5px 8px;
            selection-background-color: %4; selection-color: %5; font-size: 12px; }
QLineEdit:focus { border: 1px solid %10; }
QLineEdit[plain="true"] { background: transparent; border: none; padding: 2px 0; }
QToolButton { background: transparent; border: none; border-radius: 6px; }
QToolButton:hover { background: %2; }
QScrollArea, QScrollArea > QWidget > QWidget#overviewContent { background: transparent; }
QListView { background: transparent; border: none; outline: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %11; border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: %12; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QFrame#toolsForm { background: %3; border-radius: 12px; }
QLabel[codeBlock="true"] { background: %3; border-radius: 8px; }
QMenu { background: %3; color: white; border: 1px solid %2; padding: 4px; }
QMenu::item { padding: 6px 26px 6px 14px; border-radius: 5px; }
QMenu::item:selected { background: %1; }
QMenu::item:disabled { color: %7; }
QMenu::item:disabled:selected { background: transparent; }
QMenu::separator { height: 1px; background: %2; margin: 4px 8px; }
QMenuBar { background: %3; color: white; }
QMenuBar::item:selected { background: %1; }
QMenuBar::item:disabled { color: %7; }
)")
        .arg(css(Theme::raised), line, css(Theme::surface), css(Theme::accent), css(Theme::background),
             css(Theme::raised.lighter(125)), css(Theme::withOpacity(Theme::muted, 0.6)),
             css(Theme::accent.lighter(108)), css(Theme::withOpacity(Theme::accent, 0.4)))
        .arg(css(Theme::withOpacity(Theme::accent, 0.6)), css(Theme::withOpacity(Qt::white, 0.12)),
             css(Theme::withOpacity(Qt::white, 0.22)));
}

}  // namespace

void applyApplicationStyle(QApplication& application) {
    // The application takes ownership of the style created here.
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    application.setPalette(darkPalette());
    // This is the default size; buttons and line edits get 12 pixels from the style sheet instead.
    application.setFont(Theme::font(13));
    // The focus rules must come last: QLineEdit:focus stands in both sheets with equal weight, and
    // the later rule wins, giving the 2 pixel border with its smaller padding.
    application.setStyleSheet(styleSheet() + focusStyleSheet());
    Symbols::useIconTheme();
}

}  // namespace kestrel::ui
