#include "platform/ui/QtAlert.h"

#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/QtDrawing.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {
namespace {

AlertDialog* currentDialog = nullptr;

constexpr int kWidth = 260;
constexpr int kSymbol = 48;

// White or near-black, whichever stands out more on `fill`.
QColor markOn(const QColor& fill) {
    const double light = 0.2126 * fill.redF() + 0.7152 * fill.greenF() + 0.0722 * fill.blueF();
    return light > 0.5 ? QColor(29, 29, 31) : QColor(Qt::white);
}

// The application's icon, as a Mac alert shows it; a critical alert badges it with the caution
// sign, a triangle with "!" standing out on its fill in either appearance.
class AlertSymbol : public QWidget {
public:
    explicit AlertSymbol(AlertStyle style) : style_(style) {
        setObjectName("alertIcon");
        setFixedSize(kSymbol, kSymbol);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (const ImageRef& icon = Application::shared().applicationIconImage(); icon && icon->size().width > 0) {
            const double scale = kSymbol * devicePixelRatioF() / icon->size().width;
            const QImage drawn = icon->render(scale);
            if (!drawn.isNull()) p.drawImage(QRectF(0, 0, kSymbol, kSymbol), drawn);
        }
        if (style_ != AlertStyle::critical) return;
        const double side = kSymbol * 0.5, x = kSymbol - side, y = kSymbol - side;
        QPainterPath triangle;
        triangle.moveTo(x + side / 2, y + 1);
        triangle.lineTo(x + side - 1, y + side - 2);
        triangle.lineTo(x + 1, y + side - 2);
        triangle.closeSubpath();
        const QColor fill = qt::toQColor(Color::systemOrangeColor(), Application::shared().effectiveAppearance());
        // An edge of the mark's own colour keeps the badge apart from the icon under it.
        p.setPen(QPen(markOn(fill), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(fill);
        p.drawPath(triangle);
        p.setPen(markOn(fill));
        p.setFont(qt::toQFont(Font::boldSystemFont(14)));
        p.drawText(QRectF(x, y + 4, side, side - 6), Qt::AlignCenter, "!");
    }

private:
    AlertStyle style_;
};

}  // namespace

AlertDialog* AlertDialog::current() { return currentDialog; }

AlertDialog::AlertDialog(const Alert& alert)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), alert_(alert) {
    setObjectName("alert");
    setModal(true);
    setWindowModality(Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 20, 16, 16);
    layout->setSpacing(10);
    layout->addWidget(new AlertSymbol(alert.alertStyle()), 0, Qt::AlignHCenter);

    auto* message = new QLabel(QString::fromStdString(alert.messageText()));
    message->setObjectName("messageText");
    // Texts can carry names from outside (a source's recipe): shown as written, never as markup.
    message->setTextFormat(Qt::PlainText);
    message->setFont(qt::toQFont(Font::boldSystemFont(13)));
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignHCenter);
    layout->addWidget(message);

    if (!alert.informativeText().empty()) {
        auto* info = new QLabel(QString::fromStdString(alert.informativeText()));
        info->setObjectName("informativeText");
        info->setTextFormat(Qt::PlainText);
        info->setFont(qt::toQFont(Font::systemFont(11)));
        info->setWordWrap(true);
        info->setAlignment(Qt::AlignHCenter);
        layout->addWidget(info);
    }

    layout->addSpacing(4);
    const auto buttons = alert.shownButtons();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto* b = new QPushButton(QString::fromStdString(buttons[i]));
        b->setObjectName(QString("button%1").arg(i));
        b->setFont(qt::toQFont(Font::systemFont(13)));
        b->setMinimumHeight(28);
        const ModalResponse r = alertFirstButtonReturn + static_cast<ModalResponse>(i);
        if (i == 0) {
            // The style draws it in the accent colour, whichever appearance is in force.
            b->setDefault(true);
            b->setAutoDefault(true);
        } else {
            b->setAutoDefault(false);
        }
        connect(b, &QPushButton::clicked, this, [this, r] {
            response_ = r;
            accept();
        });
        layout->addWidget(b);
    }
    setWindowTitle(QString::fromStdString(alert.messageText()));
    // The wrapping labels' height at the dialog's own width: a height taken from the size hints
    // would be measured at another wrap and cut the end of a long text.
    const int height = layout->totalHeightForWidth(kWidth);
    setFixedSize(kWidth, height);
}

void AlertDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (const ModalResponse r = alert_.responseFor("Cancel")) {
            response_ = r;
            accept();
        }
        return;  // without "Cancel" an alert ends only with one of its buttons
    }
    QDialog::keyPressEvent(event);
}

void AlertDialog::reject() {
    // Closing the dialog any other way counts as Escape.
    if (const ModalResponse r = alert_.responseFor("Cancel")) {
        response_ = r;
        QDialog::accept();
    }
}

void AlertDialog::paintEvent(QPaintEvent* event) {
    const qt::Chrome& c = qt::chrome(Application::shared().effectiveAppearance());
    QPainter p(this);
    p.fillRect(rect(), c.panelBackground);
    // An edge of its own: the alert can stand over a window of the same colour, and a window
    // system may give it no frame or shadow.
    p.setPen(QPen(c.panelBorder, 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    QDialog::paintEvent(event);
}

ModalResponse QtAlertPresenter::present(const Alert& alert) {
    // The key window under the alert is key again once it is answered, as the platform has it;
    // a window system may hand the keyboard to no window at all when the alert goes.
    const QPointer<QWidget> keyWindow = QApplication::activeWindow();
    AlertDialog dialog(alert);
    AlertDialog* previous = currentDialog;
    currentDialog = &dialog;
    dialog.exec();
    currentDialog = previous;
    if (keyWindow && keyWindow->isVisible()) keyWindow->activateWindow();
    if (dialog.response()) return dialog.response();
    // Ended some other way (the application quitting under it): never the first button, which may
    // be the destructive one, when the alert offers a way out.
    if (const ModalResponse cancel = alert.responseFor("Cancel")) return cancel;
    return alertFirstButtonReturn;
}

}  // namespace ui
