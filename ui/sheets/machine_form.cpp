/*
 * Builds the small widgets the machine sheets are made of and keeps their texts and values
 * consistent. A stepper is made once by stepper() and then fed through show(), which sets its
 * range and value silently and returns what it really displays. adjustment() compares that result
 * with the stored value to word the note under the stepper. The other functions make labels and
 * buttons with a shared look, and their parent widget owns them.
 */
#include "ui/sheets/machine_form.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <algorithm>
#include <filesystem>

#include "core/machine.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui::MachineForm {

namespace {

// A wheel turned over a sheet scrolls it; it changes a stepper only once the
// user has put the focus there.
class WheelOnlyWhenFocused : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // False passes the event on to the spin box as usual; true ends its way here.
        if (event->type() != QEvent::Wheel) return false;
        // The cast holds because stepper() installs this filter on a spin box and nowhere else.
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->hasFocus() || !widget->parentWidget()) return false;
        // Around it, as if it were not there: the sheet scrolls.
        QCoreApplication::sendEvent(widget->parentWidget(), event);
        return true;
    }
};

}  // namespace

QSpinBox* stepper(const char* name, const QString& prefix, const QString& suffix, int step, QWidget* parent) {
    auto* result = new QSpinBox(parent);
    // A spin box normally takes the focus from the wheel too, which would defeat the filter's
    // focus test. StrongFocus leaves only Tab and a click.
    result->setFocusPolicy(Qt::StrongFocus);
    // The spin box is the filter's parent, so both are destroyed together.
    result->installEventFilter(new WheelOnlyWhenFocused(result));
    result->setObjectName(QLatin1String(name));
    result->setPrefix(prefix);
    result->setSuffix(suffix);
    result->setSingleStep(step);
    result->setAccelerated(false);
    result->setFixedWidth(200);
    // "CPU cores: " reads "CPU cores".
    result->setAccessibleName(QString(prefix).remove(QLatin1Char(':')).trimmed());
    // Only the arrows and the keys change it: a typed number could fall
    // between the steps.
    if (auto* text = result->findChild<QLineEdit*>()) text->setReadOnly(true);
    return result;
}

std::int64_t show(QSpinBox& stepper, Bounds bounds, std::int64_t value) {
    // Both setRange() and setValue() can change the value, so the signals are blocked before
    // either runs. With bounds 1 to 8, a value of 12 shows as 8 and 8 is returned.
    const QSignalBlocker quiet(stepper);
    stepper.setRange(static_cast<int>(bounds.minimum), static_cast<int>(bounds.maximum));
    stepper.setValue(static_cast<int>(std::clamp(value, bounds.minimum, bounds.maximum)));
    return stepper.value();
}

QString adjustment(std::int64_t stored, std::int64_t shown, Bounds bounds, const QString& one, const QString& many) {
    if (stored == shown) return {};
    const auto amount = [&](std::int64_t value) { return QString::number(value) + (value == 1 ? one : many); };
    // A stored 16 shown as 8 with a maximum of 8 takes this text. Any other difference means the
    // value was below the minimum. Both arguments go into one arg() call, which fills each place
    // where %2 stands.
    if (stored > bounds.maximum)
        return QStringLiteral("This machine was set to %1; this computer allows up to %2. Saving keeps %2.")
            .arg(amount(stored), amount(shown));
    return QStringLiteral("This machine was set to %1; the least it can have is %2. Saving keeps %2.")
        .arg(amount(stored), amount(shown));
}

QLabel* adjustmentNote(const char* name, const QString& text, QWidget* parent) {
    auto* label = textLabel(text, Theme::font(11), warning, parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    label->setVisible(!text.isEmpty());
    return label;
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
    auto* result = new QPushButton(title, parent);
    result->setObjectName(QLatin1String(name));
    // In a dialog a push button would otherwise become a candidate for the Enter key. A sheet
    // names its default button itself.
    result->setAutoDefault(false);
    return result;
}

QPushButton* linkButton(const QString& title, const char* name, QWidget* parent) {
    auto* result = button(title, name, parent);
    result->setProperty("link", true);
    result->setCursor(Qt::PointingHandCursor);
    return result;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = textLabel(text, Theme::font(11), Theme::muted, parent);
    label->setWordWrap(true);
    return label;
}

QLabel* errorLine(QWidget* parent) {
    auto* label = textLabel(QString(), Theme::font(11), warning, parent);
    label->setObjectName(QStringLiteral("error"));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->hide();
    return label;
}

void showError(QLabel& line, const std::optional<std::string>& error) {
    line.setText(error ? QString::fromStdString(*error) : QString());
    // The line shows for any error that is set, even one with an empty text.
    line.setVisible(error.has_value());
}

QString fileName(const std::optional<std::string>& path, const QString& none) {
    if (!path) return none;
    return QString::fromStdString(std::filesystem::path(*path).filename().string());
}

}  // namespace kestrel::ui::MachineForm
