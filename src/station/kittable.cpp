/*
 * Sizes a table from its font and its words: the constructor fixes one row height, sizeHint
 * multiplies it by the rows to be seen, Fit widens columns, and ShowBars hands a column to a
 * delegate that paints its percentage.
 */
#include "station/kittable.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

namespace {

class TProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        // The item's panel goes first, so that the row's colour shows around the bar, which is
        // inset by 2 pixels at the sides and 1 above and below.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, option.widget);
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 1, -2, -1);
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        bar.fontMetrics = option.fontMetrics;
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = index.data(Qt::UserRole).toInt();
        bar.text = QStringLiteral("%1%").arg(bar.progress);
        bar.textVisible = true;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

} // namespace

TKitTable::TKitTable(int columns, int rowsInSight, QWidget *parent)
    : QTableWidget(0, columns, parent), FRowHeight(fontMetrics().height() + 4),
      FRowsInSight(rowsInSight) {
    // The minimum is set as well, since a style's own may be higher than this height.
    verticalHeader()->setMinimumSectionSize(FRowHeight);
    verticalHeader()->setDefaultSectionSize(FRowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->hide();
}

QSize TKitTable::sizeHint() const {
    const int frame = 2 * frameWidth();
    return {horizontalHeader()->length() + verticalScrollBar()->sizeHint().width() + frame,
            horizontalHeader()->sizeHint().height() + FRowsInSight * FRowHeight + frame};
}

// A wider column keeps its width. With a focus margin of 2 the margins are 4 * (2 + 1) = 12, so a
// text of 80 pixels wants 92.
void TKitTable::Fit(int column, const QString &text, bool ticked) {
    const QStyle *shown = style();
    const int margins = 4 * (shown->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    const int tick = ticked ? shown->pixelMetric(QStyle::PM_IndicatorWidth) +
                                  2 * shown->pixelMetric(QStyle::PM_FocusFrameHMargin)
                            : 0;
    const int wanted = fontMetrics().horizontalAdvance(text) + tick + margins;
    if (wanted > columnWidth(column))
        setColumnWidth(column, wanted);
}

void TKitTable::ShowBars(int column) {
    // A view does not own its delegates: the table, as parent, deletes this one.
    setItemDelegateForColumn(column, new TProgressDelegate(this));
}
