// The number spin edits of the settings page. Their value is the number the text shows, held
// within the limits; a text that is no number reads as the minimum. Typing can be limited to a
// number of characters without cutting what the arrows show.
#pragma once

#include <QSpinBox>

namespace corvex {

class SpinEdit : public QSpinBox {
    Q_OBJECT
public:
    SpinEdit(int minimum, int maximum, int step, int value, QWidget* parent = nullptr);

    void setMaxTypedLength(int length) { m_maxTyped = length; }
    int maxTypedLength() const { return m_maxTyped; }

    // The value of the text as it stands, also while the operator is still typing.
    int Value() const;

    // Public so the typing limit can be checked without a keyboard.
    QValidator::State validate(QString& input, int& pos) const override;

private:
    int m_maxTyped = 0; // 0: no limit beyond the range
};

} // namespace corvex
