#pragma once
// TKitTable: the station's table of kits. Its rows are as compact as its font allows, it asks for
// room to show a given number of them, its columns are as wide as the words they have shown, and
// a column may show its cells' percentage (under Qt::UserRole) as a bar.

#include <QTableWidget>

class TKitTable : public QTableWidget {
public:
    TKitTable(int columns, int rowsInSight, QWidget *parent);

    QSize sizeHint() const override;

    // The column widened where the text would not fit it whole; a tick box takes its room too.
    void Fit(int column, const QString &text, bool ticked = false);
    // The column's cells drawn as a bar of their percentage, over the row's colour.
    void ShowBars(int column);

private:
    const int FRowHeight;
    const int FRowsInSight;
};
