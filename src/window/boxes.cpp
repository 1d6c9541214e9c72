/*
 * Turns a result into the text of the window's message box by visiting the kind it holds in
 * `What`. An empty text means no box: TFirmwareForm::Fail tests for it before it shows anything.
 */
#include "window/boxes.h"

namespace {

const QString CommunicationError = QStringLiteral("Communication error.");

// std::visit needs a call for each kind the variant can hold, so a kind added there does not
// compile until it is worded here.
struct TBoxes {
    QString operator()(const TNoReply &) const { return CommunicationError; }
    QString operator()(const TUnexpected &) const { return CommunicationError; }
    QString operator()(const TSurplus &) const { return CommunicationError; }
    QString operator()(const TFlood &) const { return CommunicationError; }
    QString operator()(const TPortGone &) const { return CommunicationError; }
    // The box leaves out the reason; Fail sends that to the terminal.
    QString operator()(const TPortNotOpened &) const {
        return QStringLiteral("Error opening the serial port.");
    }
    QString operator()(const TNotLoaded &) const {
        return QStringLiteral("You must load a file first");
    }
    QString operator()(const TTooLarge &) const {
        return QStringLiteral("The firmware is larger than 64 KiB.");
    }
    // One text for whatever fault it carries: LoadChosenFile has already written the details to
    // the terminal, and reports NotANumber without coming here.
    QString operator()(const TFileRefused &) const {
        return QStringLiteral("Error reading the file.");
    }
    // The window's run asks nothing, checks nothing and saves nothing: these never come to it.
    QString operator()(const TDone &) const { return {}; }
    QString operator()(const TStopped &) const { return {}; }
    QString operator()(const TDiffered &) const { return {}; }
    QString operator()(const TWrongChip &) const { return {}; }
    QString operator()(const TUnknownChip &) const { return {}; }
    QString operator()(const TNotASignature &) const { return {}; }
    QString operator()(const TNotSaved &) const { return {}; }
    QString operator()(const TNoData &) const { return {}; }
    QString operator()(const TBeyondFlash &) const { return {}; }
    QString operator()(const TNotErased &) const { return {}; }
    QString operator()(const TWrapped &) const { return {}; }
};

} // namespace

// TNoReply gives "Communication error.", TStopped an empty text.
QString BoxText(const TResult &result) {
    return std::visit(TBoxes{}, result.What);
}
