/*
 * Keeps one replaceable handler. ShowMessageBox calls that handler when it is set, and otherwise
 * runs a modal QMessageBox with OK.
 */
#include "MessageBox.h"

#include <utility>

namespace {

// Function-local static, made on first use.
MessageBoxHandler& Handler() {
    static MessageBoxHandler handler;
    return handler;
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
    Handler() = std::move(handler);
}

void ShowMessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
    const QString title = QString::fromLatin1(kMessageBoxTitle);
    if (Handler()) {
        Handler()(parent, title, text, icon);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}
