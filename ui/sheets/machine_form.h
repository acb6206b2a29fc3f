#pragma once
// The pieces the new-machine sheet and the machine editor share: the
// steppers with their bounds, which follow the machine's system,
// architecture and the host, and the small texts and buttons of their forms.
#include <QColor>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_defaults.h"

class QLabel;
class QPushButton;
class QSpinBox;
class QWidget;

namespace kestrel::ui::MachineForm {

// Errors and warnings in the sheets.
inline const QColor warning = QColor::fromRgbF(1.0f, 0.624f, 0.039f);

using kestrel::Bounds;
using kestrel::cpuBounds;
using kestrel::diskBounds;
using kestrel::memoryBounds;

// "<prefix><value><suffix>" with steps of step; the value is stepped, not typed.
QSpinBox* stepper(const char* name, const QString& prefix, const QString& suffix, int step, QWidget* parent);
// Shows the value within the bounds, without announcing it, and returns the
// value shown: a value outside the bounds shows as the nearest bound, which
// is what a save or create then uses.
std::int64_t show(QSpinBox& stepper, Bounds bounds, std::int64_t value);

// What a stepper says when show() brought a stored value into the bounds
// (empty when it did not): the stored and the shown amount, with the
// singular and plural unit (" CPU core", " CPU cores").
QString adjustment(std::int64_t stored, std::int64_t shown, Bounds bounds, const QString& one, const QString& many);
// The note under a stepper, hidden while text is empty.
QLabel* adjustmentNote(const char* name, const QString& text, QWidget* parent);

QPushButton* button(const QString& title, const char* name, QWidget* parent);
QPushButton* linkButton(const QString& title, const char* name, QWidget* parent);
QLabel* caption(const QString& text, QWidget* parent);
// The sheet's own error line, orange, hidden while there is no error.
QLabel* errorLine(QWidget* parent);
void showError(QLabel& line, const std::optional<std::string>& error);

// The last component of a path, or the text for none.
QString fileName(const std::optional<std::string>& path, const QString& none);

}  // namespace kestrel::ui::MachineForm
