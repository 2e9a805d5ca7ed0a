// The About dialog, fixed at 380 x 253 and centred on the desktop each time it is shown.
#include "AboutForm.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace corvex {

namespace {

constexpr int DialogWidth = 380;
constexpr int DialogHeight = 253;
constexpr int TitlePixelSize = 13;
constexpr int LogoSize = 64;
constexpr int BannerWidth = 340;
constexpr int BannerHeight = 70;
constexpr int PinCount = 4;
const QColor ChipBody(40, 40, 48);
const QColor Pin(190, 190, 200);
const QColor Accent(0, 120, 215);

} // namespace

// Draws on a grid of eight units a side, so the picture scales with size. At 64 a unit is 8
// pixels, the body runs from 12 to 52, and the pins reach out to 4 and 60, which leaves an even
// margin.
QPixmap TAboutForm::Logo(int size) {
    QPixmap pm(size, size);
    // A new pixmap's content is undefined, so it is cleared first; what the chip does not cover
    // stays see-through.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 8.0;
    // A chip with four pins on each side and a lightning mark: a programmer for chips.
    const QRectF body(unit * 1.5, unit * 1.5, unit * 5, unit * 5);
    p.setPen(Qt::NoPen);
    p.setBrush(Pin);
    for (int i = 0; i < PinCount; ++i) {
        // The offset serves as y for the side pins and as x for the top and bottom ones, which
        // works because the body is square and its left equals its top. At size 64 the pins start
        // at 16.8, 25.6, 34.4 and 43.2.
        const qreal at = body.top() + unit * (0.6 + i * 1.1);
        p.drawRect(QRectF(unit * 0.5, at, unit, unit * 0.5));
        p.drawRect(QRectF(body.right(), at, unit, unit * 0.5));
        p.drawRect(QRectF(at, unit * 0.5, unit * 0.5, unit));
        p.drawRect(QRectF(at, body.bottom(), unit * 0.5, unit));
    }
    p.setBrush(ChipBody);
    p.drawRoundedRect(body, unit * 0.4, unit * 0.4);
    QPainterPath bolt;
    bolt.moveTo(unit * 4.4, unit * 2.2);
    bolt.lineTo(unit * 3.0, unit * 4.2);
    bolt.lineTo(unit * 3.9, unit * 4.2);
    bolt.lineTo(unit * 3.5, unit * 5.8);
    bolt.lineTo(unit * 5.0, unit * 3.6);
    bolt.lineTo(unit * 4.1, unit * 3.6);
    bolt.closeSubpath();
    p.setBrush(QColor(255, 200, 0));
    p.drawPath(bolt);
    return pm;
}

QPixmap TAboutForm::Banner(int width, int height) {
    QPixmap pm(width, height);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width, 0);
    g.setColorAt(0, QColor(0, 40, 110));
    g.setColorAt(1, Accent);
    // Covers the whole pixmap, which has no defined content until then.
    p.fillRect(pm.rect(), g);
    // A row of stylised programming stations, one per channel.
    const int stations = 4;
    // Two slots more than stations leave room at both ends. A width of 340 gives 340 / 6 = 56 in
    // whole pixels, so the box centres lie at 84, 140, 196 and 252.
    const int slot = width / (stations + 2);
    for (int i = 0; i < stations; ++i) {
        const QRectF box(slot * (i + 1.5) - slot * 0.3, height * 0.55, slot * 0.6, height * 0.3);
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(QColor(255, 255, 255, 40));
        p.drawRoundedRect(box, 3, 3);
        // The lights alternate amber and green by position only; they show no channel's state.
        p.setBrush(i % 2 ? QColor(0, 220, 120) : QColor(255, 200, 0));
        p.setPen(Qt::NoPen);
        p.drawEllipse(box.center(), 3, 3);
    }
    QFont f;
    f.setBold(true);
    f.setPixelSize(height / 4);
    p.setFont(f);
    p.setPen(Qt::white);
    // The title ends at 0.48 of the height and the boxes begin at 0.55, so the two do not overlap.
    p.drawText(QRectF(0, height * 0.08, width, height * 0.4), Qt::AlignCenter,
               QStringLiteral("Corvex718KLT  x4"));
    return pm;
}

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // The fixed-size window flag concerns Windows only; this call holds the size on the other
    // platforms.
    setFixedSize(DialogWidth, DialogHeight);
    setModal(true);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("ProgramIcon"));
    icon->setPixmap(Logo(LogoSize));
    icon->setFixedSize(LogoSize, LogoSize);

    auto* title = new QLabel(QStringLiteral("Corvex718KLT Programmer "), this);
    title->setObjectName(QStringLiteral("ProductName"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(TitlePixelSize);
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* version = new QLabel(QStringLiteral("Version V1.4"), this);
    version->setObjectName(QStringLiteral("Version"));

    auto* banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("BannerImage"));
    banner->setPixmap(Banner(BannerWidth, BannerHeight));
    banner->setAlignment(Qt::AlignCenter);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("OKButton"));
    // Lets Enter close the dialog as a click on the button does.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    // Equal stretches above and below keep the two text lines centred beside the icon.
    texts->addStretch();
    texts->addWidget(title);
    texts->addWidget(version);
    texts->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addSpacing(12);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addStretch();
    // Installed on the dialog itself; the inner layouts are made without a parent and pass to this
    // one when added.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(banner);
    layout->addLayout(buttons);
}

// Moves the dialog before the base class handles the event, on every show, so a place it was
// dragged to earlier is not kept. With 1920 x 1040 available from (0, 0), the centres (959, 519)
// and (189, 126) put it at (770, 393). Without a screen it stays where it is.
void TAboutForm::showEvent(QShowEvent* event) {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    QDialog::showEvent(event);
}

} // namespace corvex
