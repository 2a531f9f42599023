#pragma once
// The tool's message boxes. They go through one replaceable handler, so that tests can read what
// the operator would have been shown without running a modal loop.

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

// Title of every message box: the application's name.
inline constexpr const char* kMessageBoxTitle = "Tunmark";

using MessageBoxHandler = std::function<void(QWidget* parent, const QString& title,
                                             const QString& text, QMessageBox::Icon icon)>;

// Replaces the handler; an empty handler restores the modal message box.
void SetMessageBoxHandler(MessageBoxHandler handler);
// Shows `text` with the given icon and an OK button, and returns once it is dismissed.
void ShowMessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon);
