// The About dialog: product title, version, a logo and a banner, and an OK button. It has no
// behaviour of its own beyond closing.
#pragma once

#include <QDialog>

namespace corvex {

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* parent = nullptr);

    // The two pictures, drawn in code so that the program ships no image files.
    static QPixmap Logo(int size);
    static QPixmap Banner(int width, int height);

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace corvex
