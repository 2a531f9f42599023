#pragma once
// The dialog's edits. A text loaded from the settings file is shown and kept as it is until the
// operator changes it; whatever the operator types, pastes or deletes keeps the field a number of
// digits, or an IPv4 address (whole or on its way).

#include <QLineEdit>
#include <QString>
#include <QValidator>

class SettingEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit SettingEdit(QWidget* parent);

    // Shows a text from the settings file, which may be one the operator could not have typed.
    void SetLoadedText(const QString& text);
    const QString& LoadedText() const { return loaded; }
    // True when the text is no longer the one loaded. (A key the edit refuses still reports an
    // edit, so the text is what tells.)
    bool Edited() const { return text() != loaded; }

    // Whether the operator could have made this text: Acceptable when it is complete,
    // Intermediate on the way there, Invalid otherwise. May strip what the field ignores.
    virtual QValidator::State Check(QString& text, int& position) const = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A text the field cannot take from the operator, kept only because it was loaded.
    bool HoldsForeignText() const;

private:
    QString loaded;
};

// Digits only, at most `limit` of them.
class NumberEdit : public SettingEdit {
    Q_OBJECT

public:
    explicit NumberEdit(QWidget* parent) : SettingEdit(parent) {}
    void SetDigitLimit(int digits) { limit = digits; }
    QValidator::State Check(QString& text, int& position) const override;

private:
    int limit = 32767;
};

// An IPv4 address control on one line: four numbers 0 to 255 separated by dots. '.' moves to the
// next number, a third digit moves on by itself, Backspace and Delete never join two numbers, and
// pasting a whole address replaces the field.
class Ipv4AddressEdit : public SettingEdit {
    Q_OBJECT

public:
    explicit Ipv4AddressEdit(QWidget* parent) : SettingEdit(parent) {}
    QValidator::State Check(QString& text, int& position) const override;

    // The text Save writes, or false when the field holds no usable address: a blank field, or
    // digits and dots short of four numbers 0 to 255. An edited address is written in its plain
    // form (no leading zeros); a loaded text the operator left alone is written as loaded.
    bool TextToSave(QString& out) const;

    // Four numbers 0 to 255 separated by dots, each of one to three digits.
    static bool IsCompleteAddress(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Moves past the dot at or after `position` and selects the number behind it; false when
    // there is no dot.
    bool MoveToNextNumber(int position);
};
