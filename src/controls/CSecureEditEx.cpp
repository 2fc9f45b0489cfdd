// The PIN edit: "*" in the widget, the real characters scrambled cell by cell.
#include "controls/CSecureEditEx.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QRandomGenerator>

#include <cstdlib>
#include <cstring>

namespace kx {

namespace {

// One UTF-8 sequence of a code point; returns its length (1 to 4).
std::size_t encodeUtf8(char32_t cp, char* out) {
    // Standard UTF-8 ranges: for example U+00E9 is below 0x800 and becomes two bytes, 0xC3 0xA9. A
    // lone surrogate value is below 0x10000 and is encoded as three bytes on its own.
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    // Leads 0xF0 to 0xF7 start four bytes and 0xE0 to 0xEF start three. Leads from 0xF8 up,
    // continuation bytes 0x80 to 0xBF and ASCII all count as one byte, so each stray byte gets a
    // cell of its own.
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

bool isCopyOrCut(const QKeyEvent* event) {
    // Undo, redo and select-all are caught here along with copy and cut, so keyPressEvent swallows
    // each of them without letting QLineEdit act on the stars.
    return event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut) ||
           event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo) ||
           event->matches(QKeySequence::SelectAll);
}

bool isTyping(const QKeyEvent* event) {
    const QString text = event->text();
    // Control or Meta combinations are shortcuts, not characters. Text with a non-printable
    // character, such as the one Backspace carries, goes to QLineEdit's own handling, and
    // followWindow then sees the change.
    if (text.isEmpty() || (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
        return false;
    for (QChar c : text)
        if (!c.isPrint() && !c.isSurrogate())
            return false;
    return true;
}

} // namespace

CSecureEditEx::CSecureEditEx(QWidget* parent)
    : QLineEdit(parent), m_key(static_cast<uint8_t*>(std::malloc(kKeyLength))) {
    if (!m_key)
        std::abort();
    // The system generator is the kernel's cryptographic source.
    for (std::size_t i = 0; i < kKeyLength; i += sizeof(quint32)) {
        const quint32 word = QRandomGenerator::system()->generate();
        std::memcpy(m_key + i, &word, sizeof word);
    }
    setEchoMode(QLineEdit::Password);
    setDragEnabled(false);
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Input methods are switched off so no composed text is kept outside the cell store.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
    // Every change to the window text, including those showMask makes, reaches followWindow; its
    // m_updating check separates the two.
    connect(this, &QLineEdit::textChanged, this, [this] { followWindow(); });
}

CSecureEditEx::~CSecureEditEx() {
    // The cells are wiped before the key they were combined with is wiped and freed.
    ClearSecureText();
    explicit_bzero(m_key, kKeyLength);
    std::free(m_key);
}

// XOR with key byte k mod 32 undoes itself, so one call unscrambles every cell and the next call
// scrambles them again. Callers bracket a change of positions with two calls because a cell that
// moves needs the key byte of its new index. For example, a character at index 0 that moves to
// index 1 must use key byte 1.
void CSecureEditEx::toggleKey() {
    for (std::size_t k = 0; k < m_cells.size(); ++k)
        for (uint8_t j = 0; j < m_cells[k]->length; ++j)
            m_cells[k]->bytes[j] ^= m_key[k % kKeyLength];
}

void CSecureEditEx::insertCharacters(const char* utf8, std::size_t length, int position) {
    // The position may equal secureLength, which appends; anything outside 0 to secureLength
    // leaves the store unchanged.
    if (!utf8 || length == 0 || position < 0 || position > secureLength())
        return;
    std::vector<Cell*> fresh;
    for (std::size_t i = 0; i < length;) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(utf8[i]));
        // A sequence cut short by the end of the input is not read past the end: each of its
        // remaining bytes becomes a one-byte cell.
        if (i + n > length)
            n = 1;
        auto* cell = new Cell{};
        cell->length = static_cast<uint8_t>(n);
        std::memcpy(cell->bytes, utf8 + i, n);
        fresh.push_back(cell);
        i += n;
    }
    // The new cells hold plain bytes while they are inserted between the unscrambled old ones, and
    // the second toggle scrambles the whole store with the new positions.
    toggleKey();
    m_cells.insert(m_cells.begin() + position, fresh.begin(), fresh.end());
    toggleKey();
}

void CSecureEditEx::deleteCharacters(int count, int position) {
    if (count <= 0 || position < 0 || position + count > secureLength())
        return;
    // The cells are unscrambled before they are wiped, so the cells that stay behind can be
    // rescrambled under their new, lower indices.
    toggleKey();
    for (int k = position; k < position + count; ++k) {
        explicit_bzero(m_cells[k], sizeof(Cell));
        delete m_cells[k];
    }
    m_cells.erase(m_cells.begin() + position, m_cells.begin() + position + count);
    toggleKey();
}

char* CSecureEditEx::GetSecureText() const {
    // The first pass adds up byte lengths, not characters. A character of three bytes counts
    // three, and one extra byte is kept for the terminator.
    std::size_t total = 0;
    for (const Cell* cell : m_cells)
        total += cell->length;
    auto* text = static_cast<char*>(std::malloc(total + 1));
    if (!text)
        return nullptr;
    std::size_t at = 0;
    for (std::size_t k = 0; k < m_cells.size(); ++k)
        for (uint8_t j = 0; j < m_cells[k]->length; ++j)
            text[at++] = static_cast<char>(m_cells[k]->bytes[j] ^ m_key[k % kKeyLength]);
    text[at] = '\0';
    return text;
}

void CSecureEditEx::FreeSecureText(char* text) {
    if (!text)
        return;
    explicit_bzero(text, std::strlen(text));
    std::free(text);
}

void CSecureEditEx::ClearSecureText() {
    for (Cell* cell : m_cells) {
        explicit_bzero(cell, sizeof(Cell));
        delete cell;
    }
    m_cells.clear();
    // This also releases the pointer array's capacity.
    m_cells.shrink_to_fit();
    // Only the star count is reset here; SetSecureText and the Shift+Home or Shift+End handling
    // call showMask afterwards to update the window.
    m_displayedLength = 0;
}

void CSecureEditEx::SetSecureText(const char* text) {
    ClearSecureText();
    if (text && *text)
        insertCharacters(text, std::strlen(text), 0);
    showMask(secureLength());
}

void CSecureEditEx::AppendSecureCharacter(char character) {
    // A single byte always becomes one cell, even a byte from 0x80 up, because a longer sequence
    // would run past the one-byte input.
    insertCharacters(&character, 1, secureLength());
    showMask(secureLength());
}

void CSecureEditEx::RemoveLastSecureCharacter() {
    if (secureLength() == 0)
        return;
    deleteCharacters(1, secureLength() - 1);
    showMask(secureLength());
}

void CSecureEditEx::showMask(int caret) {
    // m_updating makes followWindow ignore the textChanged signal that setText sends, which would
    // otherwise be seen as a change typed by the user.
    m_updating = true;
    m_displayedLength = secureLength();
    // One star is shown per cell, that is per character, not per UTF-8 byte.
    setText(QString(m_displayedLength, QLatin1Char('*')));
    setCursorPosition(qBound(0, caret, m_displayedLength));
    m_updating = false;
}

void CSecureEditEx::insertTyped(const QString& text) {
    // The caret is read before any insertion. Each code point is placed just after the ones before
    // it, so "ab" typed at caret 2 lands at positions 2 and 3 and the caret ends at 4.
    const int caret = cursorPosition();
    char sequence[4];
    int inserted = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text.at(i).unicode();
        // A high and low surrogate pair becomes one code point and one cell. A surrogate without
        // its partner is encoded on its own.
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            cp = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        const std::size_t n = encodeUtf8(cp, sequence);
        insertCharacters(sequence, n, caret + inserted);
        ++inserted;
    }
    // The scratch bytes of the last character are wiped before they leave scope.
    explicit_bzero(sequence, sizeof sequence);
    showMask(caret + inserted);
}

// The widget's text changed by other means than typing (deletions, or text put
// into it from outside): bring the store in step and mask the window again.
void CSecureEditEx::followWindow() {
    if (m_updating)
        return;
    const QString shown = text();
    const int n = static_cast<int>(shown.size());
    // d compares the window's star count with the count showMask last set. For example, Backspace
    // with the caret at 3 of 5 leaves 4 stars and the caret at 2, so d is -1 and cell 2 is
    // deleted. Delete at caret 3 leaves the caret at 3 and removes cell 3.
    const int d = n - m_displayedLength;
    if (d == 0)
        return;
    const int caret = cursorPosition();
    if (d < 0) {
        deleteCharacters(-d, caret);
    } else {
        // Text that arrived some other way sits just before the caret as real characters. Those d
        // characters are moved into the store, and showMask then replaces them with stars.
        QByteArray typed = shown.mid(caret - d, d).toUtf8();
        insertCharacters(typed.constData(), static_cast<std::size_t>(typed.size()), caret - d);
        explicit_bzero(typed.data(), static_cast<std::size_t>(typed.size()));
    }
    showMask(caret);
}

void CSecureEditEx::collapseSelection() {
    // Keeping no selection means every edit happens at the caret alone, which insertTyped and
    // followWindow assume when they work out positions.
    if (hasSelectedText()) {
        const int start = selectionStart();
        deselect();
        setCursorPosition(start);
    }
}

void CSecureEditEx::keyPressEvent(QKeyEvent* event) {
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    // Shift+Home and Shift+End would normally select text; here they clear the whole PIN instead.
    if (shift && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
        ClearSecureText();
        showMask(0);
        event->accept();
        return;
    }
    if (isCopyOrCut(event)) {
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        // Pasted text goes straight into the store and is never placed in the window text.
        if (const QClipboard* clipboard = QGuiApplication::clipboard())
            insertTyped(clipboard->text());
        event->accept();
        return;
    }
    if (isTyping(event)) {
        insertTyped(event->text());
        event->accept();
        return;
    }
    // Navigation, Backspace and Delete use QLineEdit's own handling, and followWindow then brings
    // the store into step.
    QLineEdit::keyPressEvent(event);
    collapseSelection();
}

void CSecureEditEx::keyReleaseEvent(QKeyEvent* event) {
    QLineEdit::keyReleaseEvent(event);
    collapseSelection();
}

void CSecureEditEx::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    collapseSelection();
}

void CSecureEditEx::mouseMoveEvent(QMouseEvent* event) {
    QLineEdit::mouseMoveEvent(event);
    collapseSelection();
}

void CSecureEditEx::mouseReleaseEvent(QMouseEvent* event) {
    QLineEdit::mouseReleaseEvent(event);
    collapseSelection();
}

void CSecureEditEx::mouseDoubleClickEvent(QMouseEvent* event) {
    QLineEdit::mouseDoubleClickEvent(event);
    collapseSelection();
}

void CSecureEditEx::inputMethodEvent(QInputMethodEvent* event) {
    // Input methods are switched off; a commit that still arrives is typed
    // like keys, a preedit is never shown.
    if (!event->commitString().isEmpty())
        insertTyped(event->commitString());
    event->accept();
}

QVariant CSecureEditEx::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        // The input method is told it is disabled and is given no text around the caret.
        return false;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor:
        return QVariant();
    case Qt::ImHints:
        // The sensitive-data hints set in the constructor are reported here.
        return static_cast<int>(inputMethodHints());
    default:
        return QLineEdit::inputMethodQuery(query);
    }
}

void CSecureEditEx::contextMenuEvent(QContextMenuEvent* event) {
    // The event is accepted so that no menu with copy or paste appears, including one from a
    // parent widget.
    event->accept();
}

void CSecureEditEx::dragEnterEvent(QDragEnterEvent* event) {
    // Ignoring the drag means nothing can be dropped into the field.
    event->ignore();
}

void CSecureEditEx::dropEvent(QDropEvent* event) {
    event->ignore();
}

} // namespace kx
