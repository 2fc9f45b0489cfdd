// The edit control of every PIN field. The widget's own text is only "*", one
// per character; the real characters live in a store of separately allocated
// cells, each combined with a key byte of this control (a random key from the
// system's cryptographic source), so the PIN never sits in one piece in memory
// while it is being typed. Selections, copy, cut, drag, the context menu and
// input methods are off; everything the control frees is wiped first.
#pragma once

#include "controls/SecureTextTarget.h"

#include <QLineEdit>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx {

class CSecureEditEx : public QLineEdit, public SecureTextTarget {
    Q_OBJECT
public:
    static constexpr std::size_t kKeyLength = 32;

    explicit CSecureEditEx(QWidget* parent = nullptr);
    ~CSecureEditEx() override;
    CSecureEditEx(const CSecureEditEx&) = delete;
    CSecureEditEx& operator=(const CSecureEditEx&) = delete;

    // A new NUL-terminated UTF-8 buffer with the real text; null when memory
    // runs out. The caller gives it back through FreeSecureText.
    char* GetSecureText() const;
    // Overwrites `text` with zeros up to its NUL, then frees it; null is ignored.
    static void FreeSecureText(char* text);
    // Replaces the real text; null or empty clears the control.
    void SetSecureText(const char* text);
    // Wipes and frees every cell; the window text becomes empty.
    void ClearSecureText();

    // The on-screen keyboard's way in: one character put at the end of the
    // store, or the last one wiped, without the text being read out.
    void AppendSecureCharacter(char character) override;
    void RemoveLastSecureCharacter() override;

    // Number of characters in the store.
    int secureLength() const { return static_cast<int>(m_cells.size()); }

    // Input methods learn nothing of the text around the caret.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // One character: up to four UTF-8 bytes, scrambled with the key byte of the
    // character's position.
    struct Cell {
        uint8_t length;
        uint8_t bytes[4];
    };

    void toggleKey();
    void insertCharacters(const char* utf8, std::size_t length, int position);
    void deleteCharacters(int count, int position);
    void insertTyped(const QString& text);
    void followWindow();
    void showMask(int caret);
    void collapseSelection();

    uint8_t* m_key;
    std::vector<Cell*> m_cells;
    int m_displayedLength = 0;
    bool m_updating = false;
};

} // namespace kx
