// The offset dialog, centred on the window that owns it.
#include "OfsAddrForm.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

namespace corvex {

namespace {
constexpr int DialogWidth = 320;
constexpr int EditWidth = 120;
} // namespace

TFormOfsAddr::TFormOfsAddr(QWidget* parent) : QDialog(parent), m_edit(new QLineEdit(this)) {
    setObjectName(QStringLiteral("FormOfsAddr"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);

    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("Label1"));
    retranslate();
    m_edit->setObjectName(QStringLiteral("EditOfsAddr"));
    m_edit->setFixedWidth(EditWidth);
    m_label->setBuddy(m_edit);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("BitBtn1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &TFormOfsAddr::BitBtn1Click);

    auto* row = new QHBoxLayout;
    row->addWidget(m_label);
    row->addWidget(m_edit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);
    fitSize();
}

// Keeps the dialog at least DialogWidth wide, or wider when the layout needs it. It reads the
// layout's size hint, so it runs only after the rows are in place, and again after a language
// change, since the new label text may need another width.
void TFormOfsAddr::fitSize() {
    setFixedSize(qMax(DialogWidth, sizeHint().width()), sizeHint().height());
}

void TFormOfsAddr::retranslate() {
    setWindowTitle(tr("设置BIN文件偏移地址"));
    m_label->setText(tr("设置BIN文件偏移地址：         "));
}

void TFormOfsAddr::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        fitSize();
    }
    QDialog::changeEvent(event);
}

void TFormOfsAddr::BitBtn1Click() {
    accept();
}

// The same dialog object serves repeated calls, so the text of an earlier call is overwritten
// first and selected, letting typing replace it. OK on an empty edit returns an empty string,
// which is distinct from nullopt.
std::optional<QString> TFormOfsAddr::Ask(const QString& initialText) {
    m_edit->setText(initialText);
    m_edit->selectAll();
    m_edit->setFocus();
    // Centres on the owner's top-level window. An owner spanning x 100 to 899 has its centre at
    // 499; a 320 pixel wide dialog has its own at 159, so its left edge goes to 340.
    if (QWidget* owner = parentWidget())
        move(owner->window()->geometry().center() - rect().center());
    if (exec() != QDialog::Accepted)
        return std::nullopt;
    return m_edit->text();
}

} // namespace corvex
