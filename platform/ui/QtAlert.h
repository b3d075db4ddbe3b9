#pragma once
// Alerts on screen: QtAlertPresenter (the AlertPresenter of the application) shows an alert as an
// application-modal dialog and returns the button chosen.
//
// The dialog: the style's symbol (warning, information, critical), the message in bold, the
// informative text below it wrapping (both plain text, never markup), and the buttons full width in the order they were added, the
// first on top and the default (Return chooses it). Escape chooses the button titled "Cancel", when
// there is one, and does nothing otherwise; the dialog has no close button, so it ends only with a
// button. It runs inside the run loop's modal mode (Alert::runModal). Once it is answered, the
// window that was key under it is key again, its focus where it was.
//
// Controls carry object names: "messageText", "informativeText", and "button0", "button1", ... in
// the order added. Main thread only.

#include "platform/ui/Alert.h"

#include <QDialog>

namespace ui {

class AlertDialog : public QDialog {
public:
    explicit AlertDialog(const Alert& alert);
    ModalResponse response() const { return response_; }

    // The dialog now open, or nullptr (tests answer it).
    static AlertDialog* current();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;
    void paintEvent(QPaintEvent* event) override;

private:
    const Alert& alert_;
    ModalResponse response_ = 0;
};

class QtAlertPresenter : public AlertPresenter {
public:
    ModalResponse present(const Alert& alert) override;
};

}  // namespace ui
