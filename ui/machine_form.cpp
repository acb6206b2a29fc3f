#include "ui/machine_form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <algorithm>
#include <filesystem>

#include "core/machine.h"
#include "ui/text_label.h"
#include "ui/theme.h"

namespace kestrel::ui::MachineForm {

QSpinBox* stepper(const char* name, const QString& prefix, const QString& suffix, int step, QWidget* parent) {
    auto* result = new QSpinBox(parent);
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
    const QSignalBlocker quiet(stepper);
    stepper.setRange(static_cast<int>(bounds.minimum), static_cast<int>(bounds.maximum));
    stepper.setValue(static_cast<int>(std::clamp(value, bounds.minimum, bounds.maximum)));
    return stepper.value();
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
    auto* result = new QPushButton(title, parent);
    result->setObjectName(QLatin1String(name));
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
    line.setVisible(error.has_value());
}

QString fileName(const std::optional<std::string>& path, const QString& none) {
    if (!path) return none;
    return QString::fromStdString(std::filesystem::path(*path).filename().string());
}

}  // namespace kestrel::ui::MachineForm
