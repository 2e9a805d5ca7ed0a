// Spin edits read like the operator sees them: a command can run while a spin edit still has
// the focus, so Value() takes the text rather than the last value the box accepted.
#include "SpinEdit.h"

#include "NumberText.h"

#include <QLineEdit>
#include <algorithm>

namespace corvex {

SpinEdit::SpinEdit(int minimum, int maximum, int step, int value, QWidget* parent)
    : QSpinBox(parent) {
    setRange(minimum, maximum);
    setSingleStep(step);
    setValue(value);
}

int SpinEdit::Value() const {
    const auto number = StrToInt(cleanText().trimmed());
    if (!number)
        return minimum();
    return static_cast<int>(std::clamp<std::int64_t>(*number, minimum(), maximum()));
}

QValidator::State SpinEdit::validate(QString& input, int& pos) const {
    if (m_maxTyped > 0 && input.size() > m_maxTyped && input != textFromValue(value()))
        return QValidator::Invalid;
    return QSpinBox::validate(input, pos);
}

} // namespace corvex
