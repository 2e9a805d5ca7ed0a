// The BIN offset dialog: the operator types the main-image address at which a raw binary file
// is placed. It only collects the text; the loader converts it.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QLabel;
class QLineEdit;

namespace corvex {

class TFormOfsAddr : public QDialog {
    Q_OBJECT
public:
    explicit TFormOfsAddr(QWidget* parent = nullptr);

    QLineEdit* EditOfsAddr() const { return m_edit; }
    // Shows the dialog modally with initialText in the edit; the edit text when closed with
    // OK, nullopt when closed any other way.
    std::optional<QString> Ask(const QString& initialText);
    // OK: closes the dialog with the text taken; the loader converts it to the load offset.
    void BitBtn1Click();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The caption and the label in the language installed now (Language.h).
    void retranslate();
    void fitSize();

    QLineEdit* m_edit;
    QLabel* m_label = nullptr;
};

} // namespace corvex
