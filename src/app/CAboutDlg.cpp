// About box.
#include "app/CAboutDlg.h"

#include "controls/ProgramIcon.h"
#include "text/TextIds.h"
#include "text/TextLookup.h"
#include "token/FunctionTable.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace kx {

// Builds the whole box at once; every widget is created with the dialog as parent, so Qt deletes
// them together with it.
CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_version(new QLabel(this)), m_copyright(new QLabel(this)) {
    setObjectName(QStringLiteral("aboutBox"));
    setWindowTitle(QString::fromStdString(LookupText(textid::Title)));
    m_version->setObjectName(QStringLiteral("aboutVersion"));
    m_copyright->setObjectName(QStringLiteral("aboutCopyright"));
    m_version->setText(QString::fromStdString(LookupText(textid::AboutVersion)));
    m_copyright->setText(QString::fromStdString(LookupText(textid::AboutCopyright)));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(ProgramIcon(kIconToken).pixmap(32, 32));
    // Which middleware serves the tokens: its file, as loaded.
    auto* middleware = new QLabel(this);
    middleware->setObjectName(QStringLiteral("aboutMiddleware"));
    const std::string path = LoadedLibraryPath();
    // When LoadedLibraryPath returns an empty string, the label shows "-" so the row never looks
    // blank.
    middleware->setText(path.empty() ? QStringLiteral("-") : QString::fromStdString(path));
    // Mouse selection lets the user copy the path out of the box.
    middleware->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->setObjectName(QStringLiteral("aboutButtons"));
    // OK ends the dialog through accept, which returns from exec() for callers such as the main
    // window's About command.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    // The icon spans rows 0 and 1 in column 0, the three texts stack in column 1, and the OK row
    // spans both columns.
    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(m_version, 0, 1);
    layout->addWidget(m_copyright, 1, 1);
    layout->addWidget(middleware, 2, 1);
    layout->addWidget(buttons, 3, 0, 1, 2);
}

} // namespace kx
