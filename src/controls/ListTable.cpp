// Table widgets that read as lists.
#include "controls/ListTable.h"

#include "controls/FirstShow.h"

#include <QHeaderView>
#include <QTableWidget>

namespace kx {

void SetUpListTable(QTableWidget& table, const QStringList& headers, const std::vector<int>& widths,
                    int rowHeight) {
    table.verticalHeader()->hide();
    table.verticalHeader()->setMinimumSectionSize(0);
    table.verticalHeader()->setDefaultSectionSize(rowHeight);
    table.setShowGrid(false);
    table.setWordWrap(false);
    table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    table.setSelectionMode(QAbstractItemView::SingleSelection);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    // Until the table is first shown its header stays hidden: a shown header
    // measures its captions, in bold, whenever the columns change, and so loads
    // the fonts and the text shaping library (about 1 MiB) into a program that
    // starts hidden in the tray and may never show the list.
    table.horizontalHeader()->hide();
    OnFirstShow(&table, [](QWidget& shown) {
        static_cast<QTableWidget&>(shown).horizontalHeader()->show();
    });
    table.setColumnCount(static_cast<int>(headers.size()));
    table.setHorizontalHeaderLabels(headers);
    QHeaderView* header = table.horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    for (size_t i = 0; i < widths.size(); ++i)
        table.setColumnWidth(static_cast<int>(i), widths[i]);
}

QTableWidgetItem* ListCell(const QString& text, const QIcon& icon) {
    auto* cell = new QTableWidgetItem(icon, text);
    cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return cell;
}

void SelectListRow(QTableWidget& table, int row) {
    table.setCurrentCell(row, 0);
    table.selectRow(row);
}

} // namespace kx
