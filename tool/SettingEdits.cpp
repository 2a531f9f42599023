#include "SettingEdits.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QStringList>
#include <QValidator>

namespace {

// The edit's own rule, except that the text loaded from the file passes as it is: setText must
// never rewrite it, and it must count as valid so that the operator's edits are checked (an edit
// that starts from an invalid text is not).
class SettingValidator : public QValidator {
public:
    explicit SettingValidator(SettingEdit* edit) : QValidator(edit), edit(edit) {}

    State validate(QString& input, int& position) const override {
        if (input == edit->LoadedText()) {
            QString copy = input;
            int at = position;
            const State state = edit->Check(copy, at);
            return state == Acceptable && copy == input ? Acceptable : Intermediate;
        }
        return edit->Check(input, position);
    }

private:
    SettingEdit* edit;
};

bool IsAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Typing, deleting, cutting or pasting; not moving, selecting or copying.
bool ChangesText(const QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut)) return true;
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) return true;
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return false;
    }
    const QString typed = event->text();
    return !typed.isEmpty() && typed.at(0).isPrint();
}

// Up to four numbers of up to three digits, each at most 255, separated by dots; empty numbers
// are allowed on the way.
QValidator::State AddressState(const QString& text) {
    const QStringList numbers = text.split(QLatin1Char('.'));
    if (numbers.size() > 4) return QValidator::Invalid;
    bool complete = numbers.size() == 4;
    for (const QString& number : numbers) {
        if (number.size() > 3) return QValidator::Invalid;
        for (QChar c : number) {
            if (!IsAsciiDigit(c)) return QValidator::Invalid;
        }
        if (number.isEmpty()) {
            complete = false;
        } else if (number.toInt() > 255) {
            return QValidator::Invalid;
        }
    }
    return complete ? QValidator::Acceptable : QValidator::Intermediate;
}

// Start of the number the cursor is in.
int NumberStart(const QString& text, int position) {
    return position > 0 ? text.lastIndexOf(QLatin1Char('.'), position - 1) + 1 : 0;
}

// End of the number the cursor is in.
int NumberEnd(const QString& text, int position) {
    const int dot = text.indexOf(QLatin1Char('.'), position);
    return dot < 0 ? static_cast<int>(text.size()) : dot;
}

}  // namespace

// ---- SettingEdit --------------------------------------------------------------------------------

SettingEdit::SettingEdit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new SettingValidator(this));
}

void SettingEdit::SetLoadedText(const QString& text) {
    loaded = text;
    setText(text);
}

bool SettingEdit::HoldsForeignText() const {
    QString current = text();
    int position = cursorPosition();
    return Check(current, position) == QValidator::Invalid;
}

void SettingEdit::keyPressEvent(QKeyEvent* event) {
    // A loaded text the field could not take from the operator is replaced as a whole by the
    // first change; editing inside it would leave a mix of the two.
    if (ChangesText(event) && HoldsForeignText()) selectAll();
    QLineEdit::keyPressEvent(event);
}

// ---- NumberEdit ---------------------------------------------------------------------------------

QValidator::State NumberEdit::Check(QString& text, int&) const {
    if (text.size() > limit) return QValidator::Invalid;
    for (QChar c : text) {
        if (!IsAsciiDigit(c)) return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

// ---- Ipv4AddressEdit ----------------------------------------------------------------------------

QValidator::State Ipv4AddressEdit::Check(QString& text, int& position) const {
    // White space around a pasted address means nothing.
    QString kept;
    int removedBefore = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (!text.at(i).isSpace()) {
            kept.append(text.at(i));
        } else if (i < position) {
            ++removedBefore;
        }
    }
    text = kept;
    position -= removedBefore;
    return AddressState(text);
}

bool Ipv4AddressEdit::IsCompleteAddress(const QString& text) {
    return AddressState(text) == QValidator::Acceptable;
}

bool Ipv4AddressEdit::TextToSave(QString& out) const {
    const QString current = text();
    if (!Edited()) {
        const QString trimmed = current.trimmed();
        if (trimmed.isEmpty()) return false;
        // Digits and dots are meant as an IPv4 address and must be a whole one; anything else
        // (an IPv6 address, a host name) was not typed here and is written back as it is.
        bool dotted = true;
        for (QChar c : trimmed) dotted = dotted && (IsAsciiDigit(c) || c == QLatin1Char('.'));
        if (dotted && !IsCompleteAddress(trimmed)) return false;
        out = current;
        return true;
    }
    if (!IsCompleteAddress(current)) return false;
    // The service's address parser refuses leading zeros.
    QStringList numbers = current.split(QLatin1Char('.'));
    for (QString& number : numbers) number = QString::number(number.toInt());
    out = numbers.join(QLatin1Char('.'));
    return true;
}

bool Ipv4AddressEdit::MoveToNextNumber(int position) {
    const QString current = text();
    const int dot = current.indexOf(QLatin1Char('.'), position);
    if (dot < 0) return false;
    const int end = NumberEnd(current, dot + 1);
    // Selected, so that typing replaces it.
    setSelection(dot + 1, end - dot - 1);
    return true;
}

void Ipv4AddressEdit::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        const QString pasted = QGuiApplication::clipboard()->text().trimmed();
        if (IsCompleteAddress(pasted)) {
            selectAll();
            insert(pasted);
            event->accept();
            return;
        }
        SettingEdit::keyPressEvent(event);
        return;
    }
    const bool plain =
        !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    const QString typed = plain ? event->text() : QString();
    const bool dot = typed == QLatin1String(".");
    const bool digit = typed.size() == 1 && IsAsciiDigit(typed.at(0));
    if (HoldsForeignText()) {
        if (dot) {
            event->accept();  // no number to move on from
            return;
        }
        SettingEdit::keyPressEvent(event);
        return;
    }
    if (!plain || (hasSelectedText() && !dot)) {
        SettingEdit::keyPressEvent(event);
        return;
    }
    // '.' on a selected number finishes it like any other.
    if (hasSelectedText()) setCursorPosition(selectionStart() + selectedText().size());

    const QString current = text();
    const int cursor = cursorPosition();
    const int start = NumberStart(current, cursor);
    const int end = NumberEnd(current, cursor);

    if (dot) {
        // '.' finishes the number at the cursor and moves to the next one; it is not a character
        // of its own, and an empty number has nothing to finish.
        event->accept();
        if (cursor == start) return;
        if (MoveToNextNumber(cursor)) return;
        if (current.count(QLatin1Char('.')) < 3) {
            setCursorPosition(static_cast<int>(current.size()));
            insert(QStringLiteral("."));
        }
        return;
    }

    if (digit) {
        // A digit that does not fit a full number goes into the next one.
        const bool full = cursor == end && end - start == 3;
        SettingEdit::keyPressEvent(event);
        if (text() == current) {
            if (full && MoveToNextNumber(cursor)) SettingEdit::keyPressEvent(event);
            return;
        }
        // A third digit finishes its number, as '.' would.
        const QString after = text();
        const int at = cursorPosition();
        const int numberStart = NumberStart(after, at);
        if (at == NumberEnd(after, at) && at - numberStart == 3 &&
            after.left(numberStart).count(QLatin1Char('.')) < 3 && !MoveToNextNumber(at)) {
            insert(QStringLiteral("."));
        }
        return;
    }

    // Backspace and Delete take a dot only where that joins no two numbers; otherwise they step
    // over it into the neighbouring number.
    const auto isNumberChar = [&current](int i) {
        return i >= 0 && i < current.size() && current.at(i) != QLatin1Char('.');
    };
    if (event->key() == Qt::Key_Backspace && cursor > 0 &&
        current.at(cursor - 1) == QLatin1Char('.') && isNumberChar(cursor - 2) &&
        isNumberChar(cursor)) {
        setCursorPosition(cursor - 1);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete && cursor < current.size() &&
        current.at(cursor) == QLatin1Char('.') && isNumberChar(cursor - 1) &&
        isNumberChar(cursor + 1)) {
        setCursorPosition(cursor + 1);
        event->accept();
        return;
    }
    SettingEdit::keyPressEvent(event);
}
