// Table widgets set up to read as lists with a header: whole rows are chosen,
// one at a time, with no grid, no row numbers and no editing.
// Lists whose rows follow the tokens are tables rather than tree views: with
// accessibility on, this Qt's tree view makes a new accessible object for a row
// at every announcement of a selection change and never frees it, and such a
// list changes its selection with every insertion and removal. The table view
// keeps one object per cell and drops them with the rows.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include <vector>

class QTableWidget;
class QTableWidgetItem;

namespace kx {

// Columns named by `headers`, of the given widths (the last one also takes the
// room left), rows `rowHeight` pixels high. The header shows from the table's
// first show on.
void SetUpListTable(QTableWidget& table, const QStringList& headers, const std::vector<int>& widths,
                    int rowHeight);

// A cell of such a table: chosen with its row, never edited.
QTableWidgetItem* ListCell(const QString& text, const QIcon& icon = QIcon());

// Makes `row` the current row and the only one selected.
void SelectListRow(QTableWidget& table, int row);

} // namespace kx
